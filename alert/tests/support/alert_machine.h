// A machine of its own for one alert test: a fresh machine root, COM on this thread, the WMI
// service stand-in with the root\QXQ source classes compiled, and an indication class whose
// property types a test may change.
#pragma once

#include <holders.h>
#include <objbase.h>
#include <wbemcli.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/machine_root.h"
#include "wbem/repository/repository.h"
#include "wbem/service/service.h"
#include "wmi/wide_string.h"

namespace alerttest {

// Property name -> MOF type of the indication class QX_DiskThresholdIndication; an empty
// type leaves the property out of the class.
using PropertyTypes = std::map<std::string, std::string>;

// The indication class as the deployment defines it, with `overrides` applied.
std::string IndicationClassMof(const PropertyTypes& overrides = {});

// `text` as a MOF string literal, quotes included.
std::string MofString(const std::string& text);

// MOF of a metadata class whose rows are also told apart by language, with two rows for the
// critical disk threshold: the two keys the composer looks up are then ambiguous.
extern const char kLocalizedMetadataMof[];

class AlertMachine {
 public:
  // With `withSources` false, root\QXQ holds none of the source classes; `metadataMof`
  // replaces the deployment's error-metadata class and rows when given.
  explicit AlertMachine(const PropertyTypes& indicationOverrides = {}, bool withSources = true,
                        const char* metadataMof = nullptr);
  ~AlertMachine();
  AlertMachine(const AlertMachine&) = delete;
  AlertMachine& operator=(const AlertMachine&) = delete;

  // Compiles MOF text into the machine's repository; a compile error fails the test.
  void Compile(const std::string& mof);
  // A connection to root\QXQ of this machine's service.
  com_ptr<IWbemServices> Connect() const;
  // An empty, freshly spawned QX_DiskThresholdIndication.
  com_ptr<IWbemClassObject> SpawnIndication() const;
  // __PATH of a class of root\QXQ as the service reports it.
  std::string ClassPath(const std::string& className) const;
  // Path of the QX_WinComputerSystem instance named `name`, in the form the composer builds.
  std::string ComputerSystemPath(const std::string& name) const;
  // The local computer system (named as GetComputerNameExW's fully qualified form), one
  // package and the association between them.
  void AddLocalSystemWithPackage(const std::string& packageBody);
  void DeleteInstance(const std::string& path);

 private:
  // COM on the test's thread for the machine's lifetime.
  struct ComApartment {
    ComApartment();
    ~ComApartment();
  };

  qxtesting::ScopedMachineRoot mRoot;
  ComApartment mCom;
  std::shared_ptr<wbem::Repository> mRepository;
  std::unique_ptr<wbem::ScopedService> mService;
};

// The computer name in a given format, straight from the platform.
std::string ComputerName(COMPUTER_NAME_FORMAT format);

}  // namespace alerttest
