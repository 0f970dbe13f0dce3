// Allocation counting for the benchmarks that report allocations: bench_allocations.cpp replaces
// every global operator new and delete of the process that links it, counts each new, and can
// sample where the allocations come from.
#pragma once

// Allocations made so far by the process (every operator new, the nothrow ones too).
long long BenchAllocationCount();

// While on, one allocation in 16 records its call stack (up to 4096 samples).
void SetAllocationSampling(bool on);

// Prints the most frequent sampled stacks to stderr, symbolised (link with -rdynamic for
// names), and forgets them.
void PrintAllocationSites();
