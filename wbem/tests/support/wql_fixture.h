// A small in-memory namespace for WQL tests: a schema, objects that serve values as the
// engine expects, and a row source that records how it was asked (scan or lookup).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wbem/wql/executor.h"
#include "wbem/wql/source.h"

namespace wbem::wql::testing {

class FakeObject : public ValueSource {
 public:
  FakeObject(const ClassInfo& cls, std::map<std::u16string, Value, ILess> values, bool isClass = false);
  std::optional<Value> get(std::u16string_view name) const override;
  bool is_a(std::u16string_view cls) const override;

  const ClassInfo& class_info() const { return mClass; }
  std::u16string label() const;  // the Name key, or "A,B" for two keys, or the class for a class

 private:
  ClassInfo mClass;
  std::map<std::u16string, Value, ILess> mValues;
  bool mIsClass;
};

class FakeNamespace : public Schema, public RowSource {
 public:
  // Classes: QX_Disk (key Name; Size uint64, Free uint32, Label, Ready, Ratio real64, Tags[]),
  // QX_FastDisk : QX_Disk (+ Rpm uint32), QX_Pair (keys A string, B sint32), the event classes
  // and QX_Alert : __ExtrinsicEvent (Severity uint16, Text).
  // Instances: disks C:, D:, E: (D: and E: are fast disks; E: has no Label), pairs (x,1) (x,2) (y,1).
  FakeNamespace();

  void add_class(ClassInfo cls);
  std::shared_ptr<FakeObject> add_instance(std::u16string_view cls, std::map<std::u16string, Value, ILess> values);
  std::shared_ptr<FakeObject> make_instance(std::u16string_view cls, std::map<std::u16string, Value, ILess> values) const;
  const ClassInfo& cls(std::u16string_view name) const;

  HRESULT find_class(std::u16string_view name, ClassInfo& out) override;
  HRESULT scan_instances(std::u16string_view cls, bool deep, const RowCallback& each) override;
  HRESULT find_instance(std::u16string_view cls, const KeyValues& keys, const RowCallback& each) override;
  HRESULT scan_classes(const RowCallback& each) override;
  HRESULT find_class_definition(std::u16string_view cls, const RowCallback& each) override;

  int scans = 0;
  int lookups = 0;

 private:
  std::map<std::u16string, ClassInfo, ILess> mClasses;
  std::vector<std::shared_ptr<FakeObject>> mInstances;
};

// Parses, plans and executes; the labels of the rows, or the error's describe().
struct RunResult {
  HRESULT code = S_OK;
  std::string plan;
  std::vector<std::u16string> rows;
  QueryError error;
};
RunResult run(FakeNamespace& ns, std::u16string_view query);

}  // namespace wbem::wql::testing
