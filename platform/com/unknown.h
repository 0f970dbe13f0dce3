// The object model: IUnknown, reference-counted objects that implement lists of interfaces,
// and the ComPtr smart pointer that holds references.
//
// An interface is an abstract struct deriving from IUnknown (or from another interface, named by
// `using InterfaceBase = ...;`) with a `static constexpr IID kIID`. Interfaces carry no data.
//
//   struct IFoo : IUnknown {
//     static constexpr IID kIID{...};
//     virtual HRESULT Foo() = 0;
//   };
//   class CFoo : public ComObject<IFoo> { ... };            // root class
//   class CBar : public ComExtends<CFoo, IBar> { ... };      // adds an interface to a class
//
// Objects are free-threaded: the count is atomic and QueryInterface has no state.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/taskmem.h"

struct IUnknown {
  static constexpr IID kIID{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed by Release, never through an interface
};

inline constexpr IID IID_IUnknown = IUnknown::kIID;

template <class T>
constexpr const IID& IidOf() {
  return T::kIID;
}

namespace com_detail {

template <class I, class = void>
struct InterfaceBaseOf {
  using type = IUnknown;
};
template <class I>
struct InterfaceBaseOf<I, std::void_t<typename I::InterfaceBase>> {
  using type = typename I::InterfaceBase;
};

// Finds riid among I and the interfaces I derives from; `self` is the object's I subobject.
template <class I>
bool MatchInterface(I* self, REFIID riid, void** ppv) {
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;  // identity is answered by the root class only
  } else {
    if (riid == I::kIID) {
      *ppv = self;
      return true;
    }
    using Base = typename InterfaceBaseOf<I>::type;
    return MatchInterface<Base>(static_cast<Base*>(self), riid, ppv);
  }
}

}  // namespace com_detail

// Root of every object: the reference count and the virtual destructor.
class ComObjectRoot {
 public:
  ComObjectRoot() = default;
  ComObjectRoot(const ComObjectRoot&) = delete;
  ComObjectRoot& operator=(const ComObjectRoot&) = delete;

  // Second construction phase, run by CreateComObject with the first reference held; objects
  // that can fail while setting up override it.
  HRESULT FinalConstruct() { return S_OK; }

 protected:
  virtual ~ComObjectRoot() = default;

  ULONG InternalAddRef() noexcept { return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Takes a reference unless the count already reached zero (the object is being destroyed),
  // for a registry that holds objects without a reference and must not revive one that goes.
  bool InternalTryAddRef() noexcept {
    ULONG count = m_RefCount.load(std::memory_order_relaxed);
    while (count != 0) {
      if (m_RefCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  ULONG InternalRelease() noexcept {
    ULONG count = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

 private:
  std::atomic<ULONG> m_RefCount{0};
};

// A root class implementing `Interfaces`; QueryInterface(IID_IUnknown) answers the first one.
template <class First, class... Rest>
class ComObject : public ComObjectRoot, public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!FindInterface(riid, ppv)) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return InternalAddRef(); }
  ULONG Release() override { return InternalRelease(); }

  // The identity pointer of the object.
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 protected:
  bool FindInterface(REFIID riid, void** ppv) {
    return com_detail::MatchInterface<First>(static_cast<First*>(this), riid, ppv) ||
           (com_detail::MatchInterface<Rest>(static_cast<Rest*>(this), riid, ppv) || ...);
  }
};

// Extends the class Base with more interfaces. Identity and the reference count stay Base's.
template <class Base, class... Interfaces>
class ComExtends : public Base, public Interfaces... {
 public:
  using Base::Base;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if ((com_detail::MatchInterface<Interfaces>(static_cast<Interfaces*>(this), riid, ppv) ||
         ...)) {
      AddRef();
      return S_OK;
    }
    return Base::QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return Base::AddRef(); }
  ULONG Release() override { return Base::Release(); }
};

// Holds one reference to an object or interface.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  ComPtr(T* p) noexcept : m_Ptr(p) {
    if (m_Ptr) m_Ptr->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.m_Ptr) {}
  ComPtr(ComPtr&& other) noexcept : m_Ptr(std::exchange(other.m_Ptr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) noexcept : ComPtr(static_cast<T*>(other.Get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& other) noexcept : m_Ptr(other.Detach()) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return m_Ptr; }
  T* operator->() const noexcept { return m_Ptr; }
  T& operator*() const noexcept { return *m_Ptr; }
  explicit operator bool() const noexcept { return m_Ptr != nullptr; }

  void Reset() noexcept {
    if (T* p = std::exchange(m_Ptr, nullptr)) p->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) noexcept {
    Reset();
    m_Ptr = p;
  }
  // Gives the reference to the caller.
  T* Detach() noexcept { return std::exchange(m_Ptr, nullptr); }
  void Swap(ComPtr& other) noexcept { std::swap(m_Ptr, other.m_Ptr); }

  // For out-parameters: releases the current reference first.
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &m_Ptr;
  }
  void** ReleaseAndGetVoidAddressOf() noexcept {
    return reinterpret_cast<void**>(ReleaseAndGetAddressOf());
  }

  // Hands a new reference out through a raw out-parameter.
  HRESULT CopyTo(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = m_Ptr;
    if (m_Ptr) m_Ptr->AddRef();
    return S_OK;
  }

  // QueryInterface for U.
  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (m_Ptr == nullptr) return E_POINTER;
    return m_Ptr->QueryInterface(IidOf<U>(), out->ReleaseAndGetVoidAddressOf());
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.m_Ptr == b.m_Ptr; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.m_Ptr == nullptr; }

 private:
  T* m_Ptr = nullptr;
};

// Creates an object with its first reference held by `out`, then runs its FinalConstruct.
// Honors allocation failure injection. On failure `out` is empty.
template <class T, class... Args>
HRESULT CreateComObject(ComPtr<T>* out, Args&&... args) {
  *out = nullptr;
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object == nullptr) return E_OUTOFMEMORY;
  ComPtr<T> holder(object);
  HRESULT hr = object->FinalConstruct();
  if (FAILED(hr)) return hr;
  *out = std::move(holder);
  return S_OK;
}

// True when two interface pointers lead to the same object (compares IUnknown identities).
bool IsSameObject(IUnknown* a, IUnknown* b);
