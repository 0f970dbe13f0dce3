// Wide (UTF-16) strings: conversion to and from UTF-8, the process's single-byte code page, and
// the name comparison of the address space.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

using WString = std::u16string;
using WStringView = std::u16string_view;

// UTF-8 → UTF-16. Ill-formed sequences become U+FFFD, one per maximal ill-formed subpart.
WString Utf8ToWide(std::string_view utf8);
// The character of `utf8` that starts at byte *at (which must be inside it), as Utf8ToWide reads
// it: a well-formed sequence gives its code point, a maximal ill-formed subpart U+FFFD. Moves
// *at past it, by 1 to 4 bytes.
char32_t DecodeUtf8(std::string_view utf8, size_t* at);
// UTF-16 → UTF-8. An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(WStringView wide);
// Length of a zero-terminated wide string (0 for a null pointer).
size_t WideLength(const OLECHAR* text);
// A zero-terminated wide string as a view (empty for a null pointer).
WStringView WideView(const OLECHAR* text);

// The process's single-byte code page (Windows-1252), used where bytes become characters.
// Every byte maps to one character; bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the
// control character of the same value.
OLECHAR CodePageToWide(BYTE byte);
// The byte of a character, or `replacement` when the code page has none for it.
BYTE WideToCodePage(OLECHAR ch, BYTE replacement);
WString CodePageToWide(std::string_view bytes);
std::string WideToCodePage(WStringView text, BYTE replacement);

// Name comparison of the address space: like wcsncmp/wcsnicmp over the shorter name's length
// plus one, so a name that is a prefix of another sorts first. Case-insensitive comparison
// folds with the C library's towlower. Returns <0, 0 or >0.
int CompareNames(WStringView a, WStringView b, bool caseSensitive);
