// IWbemContext: named VARIANT values a client passes along with a call.
#include <comobject.h>
#include <oleauto.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "holders.h"
#include "wbem/object/names.h"
#include "wbem/service/service.h"

namespace wbem {
namespace {

// Holds the named values in one map, which mMutex guards along with the enumeration state, so one
// context can be used from several threads. The map's key is the folded name and Entry keeps the
// name as the client spelled it, so look-ups go by the key and listings give back the spelling.
class Context final : public ComObject<IWbemContext> {
 public:
  Context() = default;

  STDMETHODIMP Clone(IWbemContext** ppNewCopy) override {
    if (!ppNewCopy) return WBEM_E_INVALID_PARAMETER;
    *ppNewCopy = nullptr;
    return platform::ComBarrier([&]() -> HRESULT {
      // The copy gets the values but not mEnum, so Next on it answers WBEM_E_UNEXPECTED until its
      // own BeginEnumeration. Nobody else has the copy yet, so only this object's mutex is needed;
      // a failed VariantCopy drops the half-filled copy.
      com_ptr<Context> copy = MakeComObject<Context>();
      std::lock_guard guard(mMutex);
      for (const auto& [key, entry] : mValues) {
        Entry e;
        e.name = entry.name;
        if (HRESULT hr = VariantCopy(e.value.put(), entry.value.get()); FAILED(hr)) return hr;
        copy->mValues.emplace(key, std::move(e));
      }
      *ppNewCopy = copy.detach();
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP GetNames(LONG lFlags, SAFEARRAY** pNames) override {
    if (lFlags != 0 || !pNames) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      unique_safearray sa(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(mValues.size())));
      if (!sa) return WBEM_E_OUT_OF_MEMORY;
      LONG i = 0;
      // Names come out in the order of their folded keys, not the order in which they were set.
      for (const auto& [key, entry] : mValues) {
        unique_bstr b(SysAllocStringLen(entry.name.data(), static_cast<UINT>(entry.name.size())));
        if (!b) return WBEM_E_OUT_OF_MEMORY;
        // SafeArrayPutElement stores its own copy of the string, so b still frees the one
        // allocated here.
        if (HRESULT hr = SafeArrayPutElement(sa.get(), &i, b.get()); FAILED(hr)) return hr;
        ++i;
      }
      *pNames = sa.release();
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP BeginEnumeration(LONG lFlags) override {
    if (lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // The names are copied so that values may be set or deleted between calls to Next. Calling
      // this again starts over from the first name.
      std::vector<std::u16string> names;
      for (const auto& [key, entry] : mValues) names.push_back(entry.name);
      mEnum = std::move(names);
      mEnumPos = 0;
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP Next(LONG lFlags, BSTR* pstrName, VARIANT* pValue) override {
    if (lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      if (!mEnum) return WBEM_E_UNEXPECTED;
      while (mEnumPos < mEnum->size()) {
        const std::u16string& name = (*mEnum)[mEnumPos++];
        auto it = mValues.find(FoldCase(name));
        // The name was deleted after BeginEnumeration: pass over it. Names added since then are
        // not in the list and are not visited, while a changed value is given as it is now.
        if (it == mValues.end()) continue;
        // The value is held here until the name has been allocated, so running out of memory frees
        // it and leaves *pValue untouched.
        unique_variant copy;
        if (pValue) {
          if (HRESULT hr = VariantCopy(copy.put(), it->second.value.get()); FAILED(hr)) return hr;
        }
        if (pstrName) {
          *pstrName = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
          if (!*pstrName) return WBEM_E_OUT_OF_MEMORY;
        }
        // Overwrites *pValue without clearing it, so the caller must pass a VARIANT that owns
        // nothing.
        if (pValue) *pValue = copy.release();
        return WBEM_S_NO_ERROR;
      }
      return WBEM_S_NO_MORE_DATA;
    });
  }

  STDMETHODIMP EndEnumeration() override {
    std::lock_guard guard(mMutex);
    // Ending without a started enumeration succeeds too. mEnumPos can stay as it is, since
    // BeginEnumeration sets it back to 0.
    mEnum.reset();
    return WBEM_S_NO_ERROR;
  }

  STDMETHODIMP SetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) override {
    if (!wszName || !*wszName || lFlags != 0 || !pValue) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      Entry e;
      e.name = wszName;
      if (HRESULT hr = VariantCopy(e.value.put(), pValue); FAILED(hr)) return hr;
      std::lock_guard guard(mMutex);
      // std::move(e) only binds a reference, so FoldCase still reads the whole name. A name
      // folding to an existing key replaces both value and spelling.
      mValues.insert_or_assign(FoldCase(e.name), std::move(e));
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP GetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) override {
    if (!wszName || lFlags != 0 || !pValue) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      auto it = mValues.find(FoldCase(wszName));
      if (it == mValues.end()) return WBEM_E_NOT_FOUND;
      // VariantCopy clears its destination first, which would free garbage if the caller's VARIANT
      // was never initialised.
      VariantInit(pValue);
      return VariantCopy(pValue, it->second.value.get());
    });
  }

  STDMETHODIMP DeleteValue(LPCWSTR wszName, LONG lFlags) override {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // Deleting a name that is not there is a success as well.
      mValues.erase(FoldCase(wszName));
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP DeleteAll() override {
    std::lock_guard guard(mMutex);
    // A running enumeration keeps its list of names; unless values are set again, its next Next
    // finds none of them and reports WBEM_S_NO_MORE_DATA.
    mValues.clear();
    return WBEM_S_NO_ERROR;
  }

 private:
  struct Entry {
    std::u16string name;
    unique_variant value;
  };
  std::mutex mMutex;
  std::map<std::u16string, Entry> mValues;  // folded name
  std::optional<std::vector<std::u16string>> mEnum;
  size_t mEnumPos = 0;
};

}  // namespace

HRESULT MakeContext(IWbemContext** out) {
  // ComObject starts its count at 1, and detach hands that reference to the caller.
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<Context>().detach();
    return WBEM_S_NO_ERROR;
  });
}

}  // namespace wbem
