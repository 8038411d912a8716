// What the WQL engine reads in one namespace of the service: the repository's classes as
// its schema, and instances from the repository (keyed lookups through its index) or, for
// classes a provider serves, from the provider dispatch. Rows are wql::ObjectRows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wbem/service/dispatch.h"
#include "wbem/service/query_plans.h"
#include "wbem/wql/executor.h"
#include "wbem/wql/object_row.h"

namespace wbem {

class Service;

class RepositoryRows : public wql::RowSource {
 public:
  RepositoryRows(std::shared_ptr<Service> service, std::u16string ns, CallContext call);

  wql::Schema& schema() { return mSchema; }

  HRESULT scan_instances(std::u16string_view cls, bool deep, const wql::RowCallback& each) override;
  HRESULT find_instance(std::u16string_view cls, const wql::KeyValues& keys, const wql::RowCallback& each) override;
  HRESULT scan_classes(const wql::RowCallback& each) override;
  HRESULT find_class_definition(std::u16string_view cls, const wql::RowCallback& each) override;

  // `plan` with its key look-ups worked out now, for a plan kept for these classes.
  KeptPlan keep(wql::Plan plan);
  // Key look-ups of `kept.plan` answer through its kept keys (`kept` outlives the calls).
  void use(const KeptPlan& kept) { mKept = &kept; }

  // Every instance of `cls` (and its subclasses when deep), as CreateInstanceEnum gives them.
  HRESULT collect(std::u16string_view cls, bool deep, std::vector<ObjectPtr>& out);

 private:
  // Each instance of `cls` itself (not its subclasses); `each` false stops (returns S_FALSE).
  HRESULT instances_of(const ClassPtr& cls, const std::function<bool(ObjectPtr)>& each);
  bool served_by_provider(const ClassDef& cls);
  // The look-up of `keys` in `cls` worked out; nothing where it goes the ordinary way.
  std::optional<Repository::KeptKey> work_out(std::u16string_view cls, const wql::KeyValues& keys);
  // The kept key of `keys` when they are one of the used plan's look-ups; null otherwise.
  const Repository::KeptKey* kept_key(const wql::KeyValues& keys) const;
  // The instance a provider gives for `path`, located in this namespace.
  HRESULT provider_instance(const ClassDef& cls, const ObjectPath& path, const wql::RowCallback& each);

  std::shared_ptr<Service> mService;
  std::u16string mNamespace;
  CallContext mCall;
  std::shared_ptr<ProviderDispatch> mDispatch;
  wql::ClassSchema mSchema;
  const KeptPlan* mKept = nullptr;
};

}  // namespace wbem
