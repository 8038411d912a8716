/*
 * Answers the WQL engine's requests for rows in one namespace. Each request for instances first
 * asks whether a provider serves the class; if so the dispatch is called, otherwise the
 * repository, and a dynamic class without a provider is an error. Objects from providers and class
 * definitions are given their server and namespace here before they become rows. A plan to be
 * reused goes through keep once, and use must then be called before find_instance can take the
 * kept keys. A row callback returning false ends a scan, which still succeeds.
 */
#include "wbem/service/repository_rows.h"

#include "wbem/object/names.h"
#include "wbem/service/service.h"

namespace wbem {
namespace {

// A WQL key value as an object path key; nothing for a value no key can hold.
std::optional<KeyBinding> KeyOf(const std::u16string& name, const wql::Value& v) {
  // Integers take the widest CIM type of their sign here; binding the path to the class afterwards
  // settles whether the declared key can hold the value.
  if (v.is_string()) return KeyBinding{name, TypedValue{CIM_STRING, Value::String(v.as_string())}};
  if (v.is_signed()) return KeyBinding{name, TypedValue{CIM_SINT64, Value::Signed(v.as_signed())}};
  if (v.is_unsigned()) return KeyBinding{name, TypedValue{CIM_UINT64, Value::Unsigned(v.as_unsigned())}};
  if (v.is_bool()) return KeyBinding{name, TypedValue{CIM_BOOLEAN, Value::Bool(v.as_bool())}};
  return std::nullopt;
}

// The path of a key look-up; nothing when a key holds a value no path can carry.
std::optional<ObjectPath> PathOf(const std::u16string& cls, const wql::KeyValues& keys) {
  ObjectPath path;
  path.set_class(cls);
  for (const auto& [name, value] : keys) {
    auto key = KeyOf(name, value);
    // One unusable key gives up the whole path, since a path without it would no longer say what
    // the query asked.
    if (!key) return std::nullopt;
    path.add_key(std::move(*key));
  }
  return path;
}

HRESULT Emit(ObjectPtr found, const wql::RowCallback& each) {
  wql::ObjectRow row(std::move(found));
  // There is only one row, so the callback's wish to stop makes no difference.
  each(row);
  return WBEM_S_NO_ERROR;
}

}  // namespace

// Members are initialised in the order the header declares them. mDispatch and mSchema read
// mService and mNamespace, so they must stay declared after those two; the parameters have been
// moved from by then.
RepositoryRows::RepositoryRows(std::shared_ptr<Service> service, std::u16string ns, CallContext call)
    : mService(std::move(service)),
      mNamespace(std::move(ns)),
      mCall(std::move(call)),
      mDispatch(mService->dispatch()),
      mSchema([repo = mService->repository_ptr(), ns = mNamespace](std::u16string_view name) -> ClassPtr {
        // Any failure to read the class, not just a missing one, reaches the planner as a null
        // class.
        auto cls = repo->get_class(ns, name);
        return cls ? *cls : nullptr;
      }) {}

bool RepositoryRows::served_by_provider(const ClassDef& cls) {
  return mDispatch && mDispatch->serves_instances(mCall, cls);
}

HRESULT RepositoryRows::instances_of(const ClassPtr& cls, const std::function<bool(ObjectPtr)>& each) {
  if (served_by_provider(*cls)) {
    // Remembers that the callback stopped, as enumerate's own result need not tell.
    bool stopped = false;
    HRESULT hr = mDispatch->enumerate(mCall, *cls, false, [&](ObjectPtr o) {
      if (!o || !EqualsNoCase(o->class_name(), cls->name())) return true;  // only this class's own
      // The location is set on a copy, leaving the provider's object unchanged.
      Object located = *o;
      located.set_location(LocalServerName(), mNamespace);
      if (!each(Share(std::move(located)))) stopped = true;
      return !stopped;
    });
    if (FAILED(hr)) return hr;
    // WBEM_S_FALSE is a success code, so FAILED lets it pass while a caller can still tell that
    // the callback stopped.
    return stopped ? WBEM_S_FALSE : WBEM_S_NO_ERROR;
  }
  // An error rather than an empty result, so a missing provider is not mistaken for a class
  // without instances.
  if (cls->is_dynamic()) return WBEM_E_PROVIDER_LOAD_FAILURE;
  auto found = mService->repository().instances(mNamespace, cls->name(), false);
  if (!found) return found.code();
  for (ObjectPtr& o : *found)
    if (!each(std::move(o))) return WBEM_S_FALSE;
  return WBEM_S_NO_ERROR;
}

HRESULT RepositoryRows::collect(std::u16string_view cls, bool deep, std::vector<ObjectPtr>& out) {
  auto root = mService->repository().get_class(mNamespace, cls);
  // The caller named this class, so its absence means a bad class name and not an empty result.
  if (!root) return root.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : root.code();
  std::vector<ClassPtr> family{*root};
  if (deep) {
    auto subs = mService->repository().subclasses(mNamespace, cls, true);
    if (!subs) return subs.code();
    family.insert(family.end(), subs->begin(), subs->end());
  }
  // The class itself comes first, then its subclasses. Each is asked for its own instances only,
  // so one family may mix repository and provider classes without giving an instance twice.
  for (const ClassPtr& c : family) {
    // Abstract classes have no instances of their own.
    if (c->is_abstract() && !served_by_provider(*c)) continue;
    HRESULT hr = instances_of(c, [&](ObjectPtr o) {
      out.push_back(std::move(o));
      return true;
    });
    if (FAILED(hr)) return hr;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT RepositoryRows::scan_instances(std::u16string_view cls, bool deep, const wql::RowCallback& each) {
  std::vector<ObjectPtr> objects;
  // Everything is gathered before the first row goes out, so a failure in a later subclass gives
  // no rows at all. It also means that stopping early does not shorten the reading.
  if (HRESULT hr = collect(cls, deep, objects); FAILED(hr)) return hr;
  for (ObjectPtr& o : objects) {
    wql::ObjectRow row(std::move(o));
    if (!each(row)) break;
  }
  return WBEM_S_NO_ERROR;
}

KeptPlan RepositoryRows::keep(wql::Plan plan) {
  KeptPlan kept{std::move(plan), {}};
  // Refers to the plan inside kept; the parameter has already been moved from.
  const wql::Plan& p = kept.plan;
  if (p.target == wql::Plan::Target::Instances && p.access == wql::Plan::Access::KeyLookup)
    for (const wql::KeyValues& keys : p.lookups) kept.keys.push_back(work_out(p.class_name, keys));
  return kept;
}

std::optional<Repository::KeptKey> RepositoryRows::work_out(std::u16string_view cls, const wql::KeyValues& keys) {
  auto c = mService->repository().get_class(mNamespace, cls);
  // No failure is reported from here on: the look-up is left empty, and find_instance goes the
  // ordinary way and reports what it meets.
  if (!c) return std::nullopt;
  auto path = PathOf((*c)->name(), keys);
  if (!path) return std::nullopt;
  auto bound = path->bound_to(**c);
  if (!bound) return std::nullopt;
  auto key = mService->repository().keep_key(mNamespace, *bound);
  if (!key) return std::nullopt;
  return std::move(*key);
}

const Repository::KeptKey* RepositoryRows::kept_key(const wql::KeyValues& keys) const {
  if (!mKept) return nullptr;
  // Compared by address, not by value: keys must be the very element of the kept plan's lookups.
  // Running a copy of the plan finds no match and takes the ordinary way. For a plan without
  // worked-out look-ups the loop does not run.
  for (size_t i = 0; i < mKept->keys.size(); ++i)
    if (&mKept->plan.lookups[i] == &keys) return mKept->keys[i] ? &*mKept->keys[i] : nullptr;
  return nullptr;
}

HRESULT RepositoryRows::provider_instance(const ClassDef& cls, const ObjectPath& path, const wql::RowCallback& each) {
  ObjectPtr found;
  const HRESULT hr = mDispatch->get_instance(mCall, cls, path, found);
  // To a query, an instance that does not exist is an empty result and not an error.
  if (hr == WBEM_E_NOT_FOUND) return WBEM_S_NO_ERROR;
  if (FAILED(hr)) return hr;
  if (!found) return WBEM_S_NO_ERROR;
  Object located = *found;
  located.set_location(LocalServerName(), mNamespace);
  return Emit(Share(std::move(located)), each);
}

HRESULT RepositoryRows::find_instance(std::u16string_view cls, const wql::KeyValues& keys, const wql::RowCallback& each) {
  // A kept look-up answers with what it worked out, while the classes are those it was made for.
  if (const Repository::KeptKey* kept = kept_key(keys); kept && !served_by_provider(*kept->cls) && !kept->cls->is_dynamic()) {
    auto r = mService->repository().get_instance(mNamespace, *kept);
    if (r.code() == WBEM_E_NOT_FOUND) return WBEM_S_NO_ERROR;
    if (!r) return r.code();
    // Success with a null object is no answer, so the look-up falls through and is done again from
    // the current class.
    if (*r) return Emit(std::move(*r), each);
  }
  auto c = mService->repository().get_class(mNamespace, cls);
  if (!c) return c.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : c.code();
  auto path = PathOf((*c)->name(), keys);
  if (!path) return scan_instances(cls, true, each);  // a key no path can carry: look at them all
  auto bound = path->bound_to(**c);
  if (!bound) return WBEM_S_NO_ERROR;  // values the keys cannot hold match nothing
  // Asked before is_dynamic, because a dynamic class that has a provider is served and only one
  // without is an error.
  if (served_by_provider(**c)) return provider_instance(**c, *bound, each);
  if ((*c)->is_dynamic()) return WBEM_E_PROVIDER_LOAD_FAILURE;
  auto r = mService->repository().get_instance(mNamespace, *bound);
  if (r.code() == WBEM_E_NOT_FOUND) return WBEM_S_NO_ERROR;
  if (!r) return r.code();
  return Emit(std::move(*r), each);
}

HRESULT RepositoryRows::scan_classes(const wql::RowCallback& each) {
  auto classes = mService->repository().subclasses(mNamespace, u"", true);
  if (!classes) return classes.code();
  // Each class definition is wrapped as an object, so a query over classes reads the same kind of
  // row as one over instances.
  for (const ClassPtr& c : *classes) {
    Object o = Object::ClassObject(c);
    o.set_location(LocalServerName(), mNamespace);
    wql::ObjectRow row(Share(std::move(o)));
    if (!each(row)) break;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT RepositoryRows::find_class_definition(std::u16string_view cls, const wql::RowCallback& each) {
  auto c = mService->repository().get_class(mNamespace, cls);
  // A missing class gives no rows here, unlike in find_instance: the class is what is being
  // searched for, not where to search.
  if (c.code() == WBEM_E_NOT_FOUND) return WBEM_S_NO_ERROR;
  if (!c) return c.code();
  Object o = Object::ClassObject(*c);
  o.set_location(LocalServerName(), mNamespace);
  wql::ObjectRow row(Share(std::move(o)));
  each(row);
  return WBEM_S_NO_ERROR;
}

}  // namespace wbem
