/*
 * Wraps an Object as a COM IWbemClassObject, with qualifier sets as child objects that hold a
 * reference to their owner and read and write through it. Reads go to a shared immutable object
 * until the first change makes a private copy; handing the state out again freezes that copy.
 * Changes to a class's name, its list of properties or its qualifiers copy the declaration, alter
 * the copy and redefine the object from it. Enumerations walk a list of names taken at the start,
 * so Next needs a BeginEnumeration before it.
 */
#include "wbem/service/class_object.h"

#include <comobject.h>
#include <oleauto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "holders.h"
#include "wbem/object/names.h"
#include "wbem/service/variant_value.h"

namespace wbem {
namespace {

// Answered only by our own class objects: how ObjectOf tells them from a foreign one.
DEFINE_GUID(IID_QxClassObjectImpl, 0x6f1e2c3a, 0x5b7d, 0x4e21, 0x9a, 0x44, 0x1c, 0x2b, 0x3d, 0x4e, 0x5f, 0x60);

// The length is passed explicitly, so the text need not be null-terminated. On failure *out is
// left null.
HRESULT OutBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : WBEM_E_OUT_OF_MEMORY;
}

// An empty list gives an array of zero elements, not a null pointer. *out is written only on
// success; on an early return the holder destroys the partly filled array.
HRESULT NamesToSafeArray(const std::vector<std::u16string>& names, SAFEARRAY** out) {
  unique_safearray sa(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size())));
  if (!sa) return WBEM_E_OUT_OF_MEMORY;
  for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
    unique_bstr b(SysAllocStringLen(names[i].data(), static_cast<UINT>(names[i].size())));
    if (!b) return WBEM_E_OUT_OF_MEMORY;
    // SafeArrayPutElement stores its own copy of the BSTR, so b still has to free the one
    // allocated here.
    if (HRESULT hr = SafeArrayPutElement(sa.get(), &i, b.get()); FAILED(hr)) return hr;
  }
  *out = sa.release();
  return S_OK;
}

// A qualifier's flavor as a client sees it: its propagation and permission bits plus where
// it came from.
LONG QualifierFlavor(const Qualifier& q, bool propagated) {
  // The origin bits are replaced, not added to. A stored flavor of 0x03 (propagate to instances
  // and to derived classes) reads as 0x23 when propagated and stays 0x03 when local.
  return (q.flavor & ~WBEM_FLAVOR_MASK_ORIGIN) | (propagated ? WBEM_FLAVOR_ORIGIN_PROPAGATED : WBEM_FLAVOR_ORIGIN_LOCAL);
}

// The two classes refer to each other. This declaration is enough for the pointer member; the
// QualifierSetObject bodies that call into ClassObject have to come after its definition.
class ClassObject;

// The qualifiers of a class, an instance or one property. Reads see the object as it is
// now; writes change the owning class object (an instance's qualifiers are its class's).
class QualifierSetObject final : public ComObject<IWbemQualifierSet> {
 public:
  QualifierSetObject(ClassObject* owner, std::u16string property);

  STDMETHODIMP Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) override;
  STDMETHODIMP Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) override;
  STDMETHODIMP Delete(LPCWSTR wszName) override;
  STDMETHODIMP GetNames(LONG lFlags, SAFEARRAY** pNames) override;
  STDMETHODIMP BeginEnumeration(LONG lFlags) override;
  STDMETHODIMP Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) override;
  STDMETHODIMP EndEnumeration() override;

 private:
  ~QualifierSetObject() override;
  ClassObject* mOwner;  // one reference held
  // Empty for the qualifiers of the class or instance itself, otherwise the name of the property.
  // It is looked up again on each access, so the property may have gone in the meantime.
  std::u16string mProperty;
  // Guards the two enumeration fields only. It is not held during calls into mOwner, which takes
  // its own lock.
  std::mutex mMutex;
  // Unset when no enumeration is open, which is different from an open one with no names.
  std::optional<std::vector<std::u16string>> mEnum;
  size_t mEnumPos = 0;
};

// The public methods that touch the object or the enumeration take mMutex; the private helpers
// expect it to be held already. The mutex is not recursive, so a helper that locked it, or a
// public locking method called under the lock, would deadlock.
class ClassObject final : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(ObjectPtr object) : mShared(std::move(object)) {}

  // Goes through shared(), so the result includes the changes made so far and later ones do not
  // show in it.
  ObjectPtr snapshot() {
    std::lock_guard guard(mMutex);
    return shared();
  }

  // The qualifiers of the class or of one property, with their origin.
  struct QualifierView {
    Qualifier qualifier;
    bool propagated;
  };
  // Compares two sets: `all` is what applies to the class or property, `own` is what this class's
  // declaration states itself. A qualifier in the first but not in the second counts as
  // propagated. The result holds copies, so the caller can use it without the lock; nullopt means
  // that the property does not exist.
  std::optional<std::vector<QualifierView>> qualifiers(const std::u16string& property) {
    std::lock_guard guard(mMutex);
    const ClassDef& cls = obj().cls();
    const QualifierSet* all = &cls.qualifiers();
    const QualifierSet* own = &cls.decl().qualifiers;
    const PropertyDecl* ownProp = nullptr;
    if (!property.empty()) {
      auto i = cls.find_property(property);
      if (!i) return std::nullopt;
      all = &cls.properties()[*i].qualifiers;
      for (const PropertyDecl& p : cls.decl().properties)
        if (EqualsNoCase(p.name, property)) ownProp = &p;
      // With no declaration of its own here, the property is purely inherited, and the null set
      // makes all its qualifiers count as propagated.
      own = ownProp ? &ownProp->qualifiers : nullptr;
    }
    // The instance filter below applies to the object's own set; for a named property the
    // qualifiers are returned whatever their flavor.
    std::vector<QualifierView> out;
    for (const Qualifier& q : all->items()) {
      // An instance sees only the qualifiers that propagate to instances.
      if (obj().is_instance() && !(q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) && property.empty()) continue;
      out.push_back({q, !(own && own->find(q.name))});
    }
    return out;
  }

  // Sets *q, or removes `name` when q is null. The work is done on a copy of the declaration, so
  // an early return leaves the object as it was.
  HRESULT edit_qualifier(const std::u16string& property, const std::u16string& name, const Qualifier* q) {
    std::lock_guard guard(mMutex);
    if (obj().is_instance()) return WBEM_E_NOT_SUPPORTED;  // instances carry their class's qualifiers
    ClassDecl decl = obj().cls().decl();
    QualifierSet* target = &decl.qualifiers;
    if (!property.empty()) {
      auto i = obj().cls().find_property(property);
      if (!i) return WBEM_E_NOT_FOUND;
      PropertyDecl* own = nullptr;
      for (PropertyDecl& p : decl.properties)
        if (EqualsNoCase(p.name, property)) own = &p;
      // An inherited property has no entry in this class's declaration to hang a qualifier on, so
      // one is added with the inherited name, type and reference class, a null value and no
      // qualifiers. When deleting, the new entry's set is empty, so remove fails and the added
      // entry is thrown away with the copy.
      if (!own) {
        const PropertyDef& inherited = obj().cls().properties()[*i];
        decl.properties.push_back(PropertyDecl{inherited.name, inherited.type, Value::Null(), {}, inherited.ref_class});
        // Taken after push_back, which may move the elements of the vector.
        own = &decl.properties.back();
      }
      target = &own->qualifiers;
    }
    if (q) {
      target->set(*q);
    } else if (!target->remove(name)) {
      return WBEM_E_NOT_FOUND;
    }
    if (Status s = edit().redefine(std::move(decl)); !s) return s.code();
    return WBEM_S_NO_ERROR;
  }

  // IWbemClassObject
  STDMETHODIMP GetQualifierSet(IWbemQualifierSet** ppQualSet) override {
    if (!ppQualSet) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      *ppQualSet = MakeComObject<QualifierSetObject>(this, u"").detach();
      return WBEM_S_NO_ERROR;
    });
  }

  // pVal, pType and plFlavor are each optional. The value is converted first, so a failed
  // conversion returns before type and flavor are written.
  STDMETHODIMP Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      auto v = obj().get(wszName);
      if (!v) return WBEM_E_NOT_FOUND;
      if (pVal) {
        if (HRESULT hr = ValueToVariant(v->type, v->value, pVal); FAILED(hr)) return hr;
      }
      if (pType) *pType = v->type;
      if (plFlavor) *plFlavor = obj().flavor_of(wszName).value_or(WBEM_FLAVOR_ORIGIN_LOCAL);
      return WBEM_S_NO_ERROR;
    });
  }

  // Splits into three cases: system names go to put_system, an unknown name adds a property on a
  // class but fails on an instance, and a known name gets a new value under its declared type.
  STDMETHODIMP Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) override {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      const std::u16string name(wszName);
      if (Object::IsSystemProperty(name)) return put_system(name, pVal);
      auto i = obj().cls().find_property(name);
      if (!i) return obj().is_instance() ? WBEM_E_NOT_FOUND : add_property(name, pVal, Type);
      const PropertyDef& prop = obj().cls().properties()[*i];
      // Type 0 means that the caller leaves the type to the declaration. For a sint32 property
      // (3), 0 and 3 pass, while CIM_STRING (8) is a mismatch even if the value could be
      // converted.
      if (Type != 0 && Type != prop.type) return WBEM_E_TYPE_MISMATCH;
      auto value = ValueFromVariant(prop.type, pVal);
      if (!value) return value.code();
      // The index was found through obj(), but still fits after edit() has made its copy, since
      // the copy has the same class.
      return edit().put(*i, std::move(*value)).code();
    });
  }

  // On an instance this resets the value and the property stays. On a class it removes the class's
  // own declaration: a property introduced here disappears, while an override falls back to the
  // inherited one and reports WBEM_S_RESET_TO_DEFAULT.
  STDMETHODIMP Delete(LPCWSTR wszName) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      if (Object::IsSystemProperty(wszName)) return WBEM_E_SYSTEM_PROPERTY;
      auto i = obj().cls().find_property(wszName);
      if (!i) return WBEM_E_NOT_FOUND;
      if (obj().is_instance()) {
        if (Status s = edit().reset(wszName); !s) return s.code();
        return WBEM_S_RESET_TO_DEFAULT;
      }
      ClassDecl decl = obj().cls().decl();
      const size_t before = decl.properties.size();
      std::erase_if(decl.properties, [&](const PropertyDecl& p) { return EqualsNoCase(p.name, wszName); });
      // The property exists, yet nothing was erased, so it is declared only in an ancestor and
      // cannot be deleted here.
      if (decl.properties.size() == before) return WBEM_E_PROPAGATED_PROPERTY;
      // Worked out before redefine, because the index belongs to the class definition as it was
      // before the change.
      const bool inherited = obj().cls().properties()[*i].origin != obj().class_name();
      if (Status s = edit().redefine(std::move(decl)); !s) return s.code();
      return inherited ? WBEM_S_RESET_TO_DEFAULT : WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal, SAFEARRAY** pNames) override {
    if (!pNames) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      std::vector<std::u16string> names;
      if (HRESULT hr = select_names(wszQualifierName, lFlags, pQualifierVal, names); FAILED(hr)) return hr;
      return NamesToSafeArray(names, pNames);
    });
  }

  STDMETHODIMP BeginEnumeration(LONG lEnumFlags) override {
    // No qualifier conditions here, unlike GetNames: this method has no parameter for a qualifier
    // name or value, and select_names gets null for both.
    constexpr LONG kAllowed = WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN;
    if (lEnumFlags & ~kAllowed) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      std::vector<std::u16string> names;
      if (HRESULT hr = select_names(nullptr, lEnumFlags, nullptr, names); FAILED(hr)) return hr;
      // Replaces an enumeration already in progress, but only once the new list has been built
      // without error.
      mEnum = std::move(names);
      mEnumPos = 0;
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      if (!mEnum) return WBEM_E_UNEXPECTED;
      while (mEnumPos < mEnum->size()) {
        // The position moves on before the conversion, so if that fails, the next call continues
        // with the following name.
        const std::u16string& name = (*mEnum)[mEnumPos++];
        auto v = obj().get(name);
        if (!v) continue;  // removed since BeginEnumeration
        // Held locally until the name has been allocated too; if that fails, the holder frees the
        // value and pVal is left alone.
        unique_variant value;
        if (pVal) {
          if (HRESULT hr = ValueToVariant(v->type, v->value, value.put()); FAILED(hr)) return hr;
        }
        if (strName) {
          if (HRESULT hr = OutBstr(name, strName); FAILED(hr)) return hr;
        }
        if (pVal) *pVal = value.release();
        if (pType) *pType = v->type;
        if (plFlavor) *plFlavor = obj().flavor_of(name).value_or(WBEM_FLAVOR_ORIGIN_LOCAL);
        return WBEM_S_NO_ERROR;
      }
      return WBEM_S_NO_MORE_DATA;
    });
  }

  STDMETHODIMP EndEnumeration() override {
    std::lock_guard guard(mMutex);
    // Also succeeds when no enumeration is open. Next then returns WBEM_E_UNEXPECTED until the
    // next BeginEnumeration.
    mEnum.reset();
    return WBEM_S_NO_ERROR;
  }

  STDMETHODIMP GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) override {
    if (!wszProperty || !ppQualSet) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      {
        std::lock_guard guard(mMutex);
        if (Object::IsSystemProperty(wszProperty)) return WBEM_E_SYSTEM_PROPERTY;
        // Checked only at this moment. If the property is deleted later, the set handed out
        // answers WBEM_E_NOT_FOUND.
        if (!obj().cls().find_property(wszProperty)) return WBEM_E_NOT_FOUND;
      }
      *ppQualSet = MakeComObject<QualifierSetObject>(this, wszProperty).detach();
      return WBEM_S_NO_ERROR;
    });
  }

  STDMETHODIMP Clone(IWbemClassObject** ppCopy) override {
    if (!ppCopy) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // shared() first freezes pending changes, so the original and the clone point to one
      // immutable object. Whichever is changed first then makes its own copy, and the other does
      // not notice.
      return MakeClassObject(shared(), ppCopy);
    });
  }

  STDMETHODIMP GetObjectText(LONG lFlags, BSTR* pstrObjectText) override {
    if (!pstrObjectText || (lFlags & ~WBEM_FLAG_NO_FLAVORS)) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      return OutBstr(obj().mof_text(lFlags), pstrObjectText);
    });
  }

  // The new class has a superclass but no name yet; the client sets one by putting __CLASS. Until
  // then the class can serve neither as a parent nor for instances, as the empty-name checks here
  // and in SpawnInstance enforce.
  STDMETHODIMP SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) override {
    if (lFlags != 0 || !ppNewClass) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      if (obj().is_instance()) return WBEM_E_ILLEGAL_OPERATION;
      if (obj().class_name().empty()) return WBEM_E_INCOMPLETE_CLASS;
      ClassDecl decl;
      decl.superclass = obj().class_name();
      auto cls = ClassDef::Resolve(std::move(decl), obj().class_ptr(), obj().namespace_name());
      if (!cls) return cls.code();
      return MakeClassObject(Object::ClassObject(*cls), ppNewClass);
    });
  }

  STDMETHODIMP SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) override {
    if (lFlags != 0 || !ppNewInstance) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      if (obj().is_instance()) return WBEM_E_ILLEGAL_OPERATION;
      if (obj().class_name().empty()) return WBEM_E_INCOMPLETE_CLASS;
      return MakeClassObject(Object::MakeInstance(obj().class_ptr()), ppNewInstance);
    });
  }

  STDMETHODIMP CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) override {
    if (!pCompareTo) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      // Done before taking our own lock, because ObjectOf locks the other object. Under the lock,
      // comparing an object with itself would lock the same mutex twice, and two objects compared
      // with each other on two threads could deadlock.
      ObjectPtr other = ObjectOf(pCompareTo);
      // An object of another implementation cannot be looked into, so it counts as different
      // rather than as an error.
      if (!other) return WBEM_S_DIFFERENT;
      std::lock_guard guard(mMutex);
      return obj().same_as(*other, lFlags) ? WBEM_S_SAME : WBEM_S_DIFFERENT;
    });
  }

  STDMETHODIMP GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) override {
    if (!wszName || !pstrClassName) return WBEM_E_INVALID_PARAMETER;
    return platform::ComBarrier([&]() -> HRESULT {
      std::lock_guard guard(mMutex);
      // System properties are not in the class's property list, so the object's own class name is
      // given as their origin.
      if (Object::IsSystemProperty(wszName)) return OutBstr(obj().class_name(), pstrClassName);
      auto i = obj().cls().find_property(wszName);
      if (!i) return WBEM_E_NOT_FOUND;
      return OutBstr(obj().cls().properties()[*i].origin, pstrClassName);
    });
  }

  STDMETHODIMP InheritsFrom(LPCWSTR strAncestor) override {
    if (!strAncestor) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard guard(mMutex);
    for (const std::u16string& a : obj().cls().derivation())
      if (EqualsNoCase(a, strAncestor)) return WBEM_S_NO_ERROR;
    // This is a success code, so a caller has to compare the result and cannot rely on FAILED.
    return WBEM_S_FALSE;
  }

  // Methods: the classes of this system declare none.
  STDMETHODIMP GetMethod(LPCWSTR, LONG, IWbemClassObject** ppIn, IWbemClassObject** ppOut) override {
    if (ppIn) *ppIn = nullptr;
    if (ppOut) *ppOut = nullptr;
    return WBEM_E_NOT_FOUND;
  }
  STDMETHODIMP PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_FOUND; }
  // Succeeds although there is nothing to list: NextMethod reports the end at once, so a client's
  // usual loop runs zero times.
  STDMETHODIMP BeginMethodEnumeration(LONG) override { return WBEM_S_NO_ERROR; }
  STDMETHODIMP NextMethod(LONG, BSTR* pstrName, IWbemClassObject** ppIn, IWbemClassObject** ppOut) override {
    if (pstrName) *pstrName = nullptr;
    if (ppIn) *ppIn = nullptr;
    if (ppOut) *ppOut = nullptr;
    return WBEM_S_NO_MORE_DATA;
  }
  STDMETHODIMP EndMethodEnumeration() override { return WBEM_S_NO_ERROR; }
  STDMETHODIMP GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet** pp) override {
    if (pp) *pp = nullptr;
    return WBEM_E_NOT_FOUND;
  }
  STDMETHODIMP GetMethodOrigin(LPCWSTR, BSTR* pstr) override {
    if (pstr) *pstr = nullptr;
    return WBEM_E_NOT_FOUND;
  }

 protected:
  // The pointer is converted to IWbemClassObject* before it becomes void*; ObjectOf undoes exactly
  // these steps, so the two have to change together.
  void* FindOtherInterface(REFIID riid) noexcept override {
    return riid == IID_QxClassObjectImpl ? static_cast<IWbemClassObject*>(this) : nullptr;
  }

 private:
  HRESULT put_system(const std::u16string& name, VARIANT* pVal) {
    // A new class gets its name through __CLASS; everything else is computed.
    if (obj().is_class() && EqualsNoCase(name, u"__CLASS")) {
      auto v = ValueFromVariant(CIM_STRING, pVal);
      if (!v) return v.code();
      // as_string gives null when the value holds no string, so a null name is refused here along
      // with malformed ones.
      if (!v->as_string() || !IsIdentifier(*v->as_string())) return WBEM_E_INVALID_PARAMETER;
      ClassDecl decl = obj().cls().decl();
      decl.name = *v->as_string();
      return edit().redefine(std::move(decl)).code();
    }
    return WBEM_E_READ_ONLY;
  }

  // Reached from Put for an unknown name on a class. The value becomes the default in the new
  // declaration, which starts with no qualifiers.
  HRESULT add_property(const std::u16string& name, VARIANT* pVal, CIMTYPE type) {
    if (!IsIdentifier(name) || IsSystemName(name)) return WBEM_E_INVALID_PARAMETER;
    // Without a type, it is derived from the variant, and a null or empty variant has none to
    // offer.
    if (type == 0) {
      if (!pVal || pVal->vt == VT_NULL || pVal->vt == VT_EMPTY) return WBEM_E_INVALID_PARAMETER;
      auto t = CimTypeOfVariant(pVal->vt);
      if (!t) return WBEM_E_TYPE_MISMATCH;
      type = *t;
    }
    if (!IsValidCimType(type) || type == CIM_EMPTY) return WBEM_E_INVALID_PROPERTY_TYPE;
    auto value = ValueFromVariant(type, pVal);
    if (!value) return value.code();
    ClassDecl decl = obj().cls().decl();
    decl.properties.push_back(PropertyDecl{name, type, std::move(*value), {}, {}});
    return edit().redefine(std::move(decl)).code();
  }

  // Property names for GetNames/BeginEnumeration: system properties first, then the class's
  // own order, filtered by origin, keys, references and one qualifier condition.
  HRESULT select_names(LPCWSTR qualifier, LONG flags, VARIANT* qualifierValue, std::vector<std::u16string>& out) {
    // The origin part is a number within its mask, not a set of bits: LOCAL_ONLY is 0x10,
    // PROPAGATED_ONLY 0x20 and SYSTEM_ONLY 0x30. It therefore has to be compared as a whole;
    // testing single bits would take SYSTEM_ONLY for both of the others.
    const LONG primary = flags & WBEM_MASK_PRIMARY_CONDITION;
    const LONG origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    if (flags & ~(WBEM_MASK_PRIMARY_CONDITION | WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN))
      return WBEM_E_INVALID_PARAMETER;
    if (origin != 0 && origin != WBEM_FLAG_LOCAL_ONLY && origin != WBEM_FLAG_PROPAGATED_ONLY &&
        origin != WBEM_FLAG_SYSTEM_ONLY && origin != WBEM_FLAG_NONSYSTEM_ONLY)
      return WBEM_E_INVALID_PARAMETER;
    if (primary != WBEM_FLAG_ALWAYS && !qualifier) return WBEM_E_INVALID_PARAMETER;
    if (primary == WBEM_FLAG_ONLY_IF_IDENTICAL && !qualifierValue) return WBEM_E_INVALID_PARAMETER;
    const bool wantSystem = origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY;
    // A key, reference or qualifier filter leaves out the system names. SYSTEM_ONLY with KEYS_ONLY
    // (0x34) thus adds nothing, then returns below with an empty list and success.
    const bool filtered = primary != WBEM_FLAG_ALWAYS || (flags & (WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY));
    if (wantSystem && !filtered)
      for (std::u16string_view s : Object::SystemPropertyNames()) out.emplace_back(s);
    if (origin == WBEM_FLAG_SYSTEM_ONLY) return WBEM_S_NO_ERROR;
    const ClassDef& cls = obj().cls();
    for (size_t i = 0; i < cls.properties().size(); ++i) {
      const PropertyDef& p = cls.properties()[i];
      // For an instance, local means that the value was set on it; for a class, it is the
      // definition's own local mark.
      const bool local = obj().is_instance() ? obj().is_set(i) : p.local;
      if (origin == WBEM_FLAG_LOCAL_ONLY && !local) continue;
      if (origin == WBEM_FLAG_PROPAGATED_ONLY && local) continue;
      if ((flags & WBEM_FLAG_KEYS_ONLY) && !p.key) continue;
      if ((flags & WBEM_FLAG_REFS_ONLY) && BaseType(p.type) != CIM_REFERENCE) continue;
      if (primary != WBEM_FLAG_ALWAYS) {
        const Qualifier* q = p.qualifiers.find(qualifier);
        // TRUE and FALSE here test whether the qualifier is present, not its value: a boolean
        // qualifier set to FALSE still passes ONLY_IF_TRUE.
        if (primary == WBEM_FLAG_ONLY_IF_TRUE && !q) continue;
        if (primary == WBEM_FLAG_ONLY_IF_FALSE && q) continue;
        if (primary == WBEM_FLAG_ONLY_IF_IDENTICAL) {
          if (!q) continue;
          // The wanted value is converted to the type of each property's qualifier before
          // comparing. One that does not convert counts as no match, not as an error.
          auto wanted = ValueFromVariant(q->type, qualifierValue);
          if (!wanted || !(*wanted == q->value)) continue;
        }
      }
      out.push_back(p.name);
    }
    return WBEM_S_NO_ERROR;
  }

  // The object as it is now. Rows are mostly only read, so the object a class object was
  // made from is shared (it is immutable) until the first change, which makes a copy of
  // its own: what a client changes never reaches the object it came from.
  const Object& obj() const { return mOwn ? *mOwn : *mShared; }
  Object& edit() {
    if (!mOwn) mOwn.emplace(*mShared);  // mShared stays alive: callers may hold references into it
    return *mOwn;
  }
  // The object now, shared: a change after this copies again.
  const ObjectPtr& shared() {
    if (mOwn) {
      // Drops the previous shared object, which may have been the last reference to it, so
      // references obtained through obj() must not be used across this call.
      mShared = Share(std::move(*mOwn));
      // Needed after the move: while mOwn is set, obj() reads it, and it would be reading a
      // moved-from object.
      mOwn.reset();
    }
    return mShared;
  }

  // Guards all the fields below.
  std::mutex mMutex;
  // Not null: obj() dereferences it unchecked, and MakeClassObject turns a null pointer away
  // before construction.
  ObjectPtr mShared;
  // Set from the first change until shared() next freezes it.
  std::optional<Object> mOwn;
  // Names rather than indexes, so the list still works when a change to the class shifts its
  // properties.
  std::optional<std::vector<std::u16string>> mEnum;
  size_t mEnumPos = 0;
};

QualifierSetObject::QualifierSetObject(ClassObject* owner, std::u16string property)
    : mOwner(owner), mProperty(std::move(property)) {
  // Keeps the owner alive while the client holds only the qualifier set; the destructor gives the
  // reference back.
  mOwner->AddRef();
}

QualifierSetObject::~QualifierSetObject() { mOwner->Release(); }

// Builds a qualifier from client input, taking the type from the variant. The smaller integers are
// widened to sint32 and VT_R4 to real64. Nothing is written to `out` on failure.
HRESULT ToQualifier(LPCWSTR name, VARIANT* pVal, LONG flavor, Qualifier& out) {
  if (!name || !IsIdentifier(name) || !pVal) return WBEM_E_INVALID_PARAMETER;
  CIMTYPE type;
  // Only the array bit is stripped, so a VT_BYREF variant matches no case and is refused. An array
  // of strings, 0x2008, is matched as VT_BSTR (8) and gets CIM_STRING with CIM_FLAG_ARRAY put back
  // on.
  switch (pVal->vt & ~VT_ARRAY) {
    case VT_BOOL: type = CIM_BOOLEAN; break;
    case VT_I4: case VT_I2: case VT_UI1: type = CIM_SINT32; break;
    case VT_R8: case VT_R4: type = CIM_REAL64; break;
    case VT_BSTR: type = CIM_STRING; break;
    default: return WBEM_E_INVALID_QUALIFIER_TYPE;
  }
  if (pVal->vt & VT_ARRAY) type |= CIM_FLAG_ARRAY;
  auto v = ValueFromVariant(type, pVal);
  if (!v) return v.code();
  // Origin bits from the client are masked off, since origin is worked out on each read by
  // QualifierFlavor.
  out = Qualifier{name, type, std::move(*v), flavor & (WBEM_FLAVOR_MASK_PROPAGATION | WBEM_FLAVOR_MASK_PERMISSIONS | WBEM_FLAVOR_MASK_AMENDED)};
  return WBEM_S_NO_ERROR;
}

STDMETHODIMP QualifierSetObject::Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) {
  if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    auto all = mOwner->qualifiers(mProperty);
    // Null when the property has been deleted since this set was handed out.
    if (!all) return WBEM_E_NOT_FOUND;
    for (const auto& v : *all) {
      if (!EqualsNoCase(v.qualifier.name, wszName)) continue;
      if (pVal) {
        if (HRESULT hr = ValueToVariant(v.qualifier.type, v.qualifier.value, pVal); FAILED(hr)) return hr;
      }
      if (plFlavor) *plFlavor = QualifierFlavor(v.qualifier, v.propagated);
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  });
}

STDMETHODIMP QualifierSetObject::Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) {
  return platform::ComBarrier([&]() -> HRESULT {
    Qualifier q;
    // Also covers a null name or value, which is why there is no check before it.
    if (HRESULT hr = ToQualifier(wszName, pVal, lFlavor, q); FAILED(hr)) return hr;
    return mOwner->edit_qualifier(mProperty, q.name, &q);
  });
}

STDMETHODIMP QualifierSetObject::Delete(LPCWSTR wszName) {
  if (!wszName) return WBEM_E_INVALID_PARAMETER;
  // The null qualifier is what tells edit_qualifier to remove instead of set.
  return platform::ComBarrier([&]() -> HRESULT { return mOwner->edit_qualifier(mProperty, wszName, nullptr); });
}

STDMETHODIMP QualifierSetObject::GetNames(LONG lFlags, SAFEARRAY** pNames) {
  if (!pNames || (lFlags != 0 && lFlags != WBEM_FLAG_LOCAL_ONLY && lFlags != WBEM_FLAG_PROPAGATED_ONLY))
    return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    auto all = mOwner->qualifiers(mProperty);
    if (!all) return WBEM_E_NOT_FOUND;
    std::vector<std::u16string> names;
    for (const auto& v : *all) {
      // With flags 0 neither test applies and both local and propagated names are listed.
      if (lFlags == WBEM_FLAG_LOCAL_ONLY && v.propagated) continue;
      if (lFlags == WBEM_FLAG_PROPAGATED_ONLY && !v.propagated) continue;
      names.push_back(v.qualifier.name);
    }
    return NamesToSafeArray(names, pNames);
  });
}

STDMETHODIMP QualifierSetObject::BeginEnumeration(LONG lFlags) {
  if (lFlags != 0 && lFlags != WBEM_FLAG_LOCAL_ONLY && lFlags != WBEM_FLAG_PROPAGATED_ONLY)
    return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    auto all = mOwner->qualifiers(mProperty);
    if (!all) return WBEM_E_NOT_FOUND;
    std::vector<std::u16string> names;
    for (const auto& v : *all) {
      if (lFlags == WBEM_FLAG_LOCAL_ONLY && v.propagated) continue;
      if (lFlags == WBEM_FLAG_PROPAGATED_ONLY && !v.propagated) continue;
      names.push_back(v.qualifier.name);
    }
    // Locked only now, after the owner has been read, so the two locks are not nested.
    std::lock_guard guard(mMutex);
    mEnum = std::move(names);
    mEnumPos = 0;
    return WBEM_S_NO_ERROR;
  });
}

STDMETHODIMP QualifierSetObject::Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) {
  if (lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    std::u16string name;
    {
      // The lock covers just taking the name and moving on; it is released before Get calls into
      // the owner.
      std::lock_guard guard(mMutex);
      if (!mEnum) return WBEM_E_UNEXPECTED;
      if (mEnumPos >= mEnum->size()) return WBEM_S_NO_MORE_DATA;
      name = (*mEnum)[mEnumPos++];
    }
    unique_variant value;
    LONG flavor = 0;
    // Reads the qualifier afresh, so a value changed since BeginEnumeration shows its new state.
    // If the qualifier was removed, WBEM_E_NOT_FOUND comes back, and the next call goes on with
    // the following name.
    if (HRESULT hr = Get(name.c_str(), 0, value.put(), &flavor); FAILED(hr)) return hr;
    if (pstrName) {
      if (HRESULT hr = OutBstr(name, pstrName); FAILED(hr)) return hr;
    }
    // Handed over last, so a failed name allocation leaves pVal untouched and the holder frees the
    // value.
    if (pVal) *pVal = value.release();
    if (plFlavor) *plFlavor = flavor;
    return WBEM_S_NO_ERROR;
  });
}

STDMETHODIMP QualifierSetObject::EndEnumeration() {
  std::lock_guard guard(mMutex);
  mEnum.reset();
  return WBEM_S_NO_ERROR;
}

}  // namespace

// Takes the object by value and moves it into a new shared one, so a temporary is not copied.
HRESULT MakeClassObject(Object object, IWbemClassObject** out) {
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<ClassObject>(Share(std::move(object))).detach();
    return WBEM_S_NO_ERROR;
  });
}

HRESULT MakeClassObject(const ObjectPtr& object, IWbemClassObject** out) {
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  // Checked after *out has been cleared, so the caller finds null there on this failure too.
  if (!object) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<ClassObject>(object).detach();
    return WBEM_S_NO_ERROR;
  });
}

// Asks for the private interface ID, which foreign objects do not know, and returns null for those
// instead of an error.
ObjectPtr ObjectOf(IWbemClassObject* object) {
  if (!object) return nullptr;
  void* raw = nullptr;
  if (FAILED(object->QueryInterface(IID_QxClassObjectImpl, &raw)) || !raw) return nullptr;
  // The void pointer was made from an IWbemClassObject*, so it has to go back to that type before
  // the downcast; casting straight to ClassObject* could give a wrong address.
  auto* impl = static_cast<ClassObject*>(static_cast<IWbemClassObject*>(raw));
  ObjectPtr snapshot;
  // An exception must not skip the Release below, so it is swallowed and the caller gets null.
  try {
    snapshot = impl->snapshot();
  } catch (...) {
  }
  // Gives back the reference obtained through QueryInterface; the snapshot stays valid because it
  // holds its own share of the object.
  impl->Release();
  return snapshot;
}

}  // namespace wbem
