/*
 * Turns plain facts and readings into WMI objects: a class object is fetched, an instance is
 * spawned from it, its properties are put, and the result is appended to the caller's list. The
 * source makers return closures that pick a builder by class name and answer WBEM_E_INVALID_CLASS
 * for a class they do not serve. Machine facts and disk state go through AddInstance, which looks
 * the class up per instance, while disk readings share one class object per enumeration. Errors
 * travel back as HRESULTs, and objects appended before a failure stay in the list.
 */
#include "instances.h"

#include <fstream>

#include "disk_state_file.h"
#include "time_text.h"
#include "wmi_client.h"

#ifndef QX_PROVIDER_VERSION
// Four bare numbers separated by commas, because ReadPackageFacts expands the macro between the
// braces of an array initialiser.
#define QX_PROVIDER_VERSION 0, 1, 0, 0
#endif

namespace host {

namespace {

// When the class lookup fails, its error is returned and `out` is left untouched.
HRESULT SpawnOf(IWbemServices* ns, std::string_view className, com_ptr<IWbemClassObject>& out) {
  com_ptr<IWbemClassObject> cls;
  const HRESULT hr = GetObjectByPath(ns, className, cls);
  if (FAILED(hr)) return hr;
  return cls->SpawnInstance(0, out.put());
}

// Chains puts and keeps the first failure.
struct Filler {
  // Borrowed: whoever makes the filler keeps the object alive while it is used.
  IWbemClassObject* object;
  HRESULT hr = S_OK;
  Filler& Text(std::u16string_view name, const std::string& value) {
    // An empty value is no error: the put is skipped, so the property stays as the instance was
    // spawned.
    if (SUCCEEDED(hr) && !value.empty()) hr = PutString(object, name, value);
    return *this;
  }
  // Unlike empty text, zero is written: a number has no value here that means unknown.
  Filler& Number(std::u16string_view name, uint32_t value) {
    if (SUCCEEDED(hr)) hr = PutUInt32(object, name, value);
    return *this;
  }
  Filler& Number64(std::u16string_view name, uint64_t value) {
    if (SUCCEEDED(hr)) hr = PutUInt64(object, name, value);
    return *this;
  }
  Filler& Texts(std::u16string_view name, const std::vector<std::string>& values) {
    if (SUCCEEDED(hr)) hr = PutStringArray(object, name, values);
    return *this;
  }
};

// Spawns one instance of `className`, lets `fill` write its properties and adds it to `out`.
template <class Fill>
HRESULT AddInstance(IWbemServices* ns, std::string_view className, ObjectList& out, Fill fill) {
  com_ptr<IWbemClassObject> object;
  const HRESULT hr = SpawnOf(ns, className, object);
  if (FAILED(hr)) return hr;
  Filler filler{object.get()};
  fill(filler);
  // Appended only when each put succeeded, so a half-filled object never reaches the caller's
  // list.
  if (SUCCEEDED(filler.hr)) out.push_back(object);
  return filler.hr;
}

// Returns the first line without trailing spaces. A file that is missing or may not be read gives
// an empty string, which Filler::Text later skips.
std::string ReadDmi(const char* field) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + field);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
  return value;
}

// Key of the package and also the target of the association's Antecedent; sharing the constant
// keeps the two matching.
constexpr char kPackageTag[] = "QX Chassis 0";
constexpr char kSoftwareInstanceId[] = "QXWmiDiskTEvt";
// The file by which the composer recognises the provider's software identity.
constexpr char kVersionFile[] = "C:\\WINDOWS\\system32\\wbem\\qxwmiver.dll";

HRESULT BuildComputerSystem(IWbemServices* ns, const MachineFacts& facts, ObjectList& out) {
  return AddInstance(ns, "QX_WinComputerSystem", out, [&](Filler& f) {
    f.Text(u"CreationClassName", "QX_WinComputerSystem").Text(u"Name", facts.computerName);
  });
}

HRESULT BuildPackage(IWbemServices* ns, const MachineFacts& facts, ObjectList& out) {
  return AddInstance(ns, "QX_PhysicalPackage", out, [&](Filler& f) {
    f.Text(u"Tag", kPackageTag)
        .Text(u"SerialNumber", facts.serialNumber)
        .Text(u"ProductID", facts.productId)
        .Text(u"Model", facts.model)
        .Text(u"Manufacturer", facts.manufacturer);
  });
}

// The association's Dependent is the computer system's path exactly as the composer builds it:
// the class object's __PATH, then the two keys.
HRESULT BuildSystemPackage(IWbemServices* ns, const MachineFacts& facts, ObjectList& out) {
  com_ptr<IWbemClassObject> systemClass;
  HRESULT hr = GetObjectByPath(ns, "QX_WinComputerSystem", systemClass);
  if (FAILED(hr)) return hr;
  // Without a __PATH the bare class name is used, which makes the reference a relative path.
  const std::string classPath = GetString(systemClass.get(), u"__PATH").value_or("QX_WinComputerSystem");
  const std::string dependent = classPath + ".CreationClassName=\"QX_WinComputerSystem\",Name=" +
                                PathStringLiteral(facts.computerName);
  const std::string antecedent = "QX_PhysicalPackage.Tag=" + PathStringLiteral(kPackageTag);
  return AddInstance(ns, "QX_ComputerSystemPackage", out,
                     [&](Filler& f) { f.Text(u"Antecedent", antecedent).Text(u"Dependent", dependent); });
}

// The four version numbers follow the order of MachineFacts::version, so the default 0, 1, 0, 0
// gives MinorVersion 1 and BuildNumber 0.
HRESULT BuildSoftwareIdentity(IWbemServices* ns, const MachineFacts& facts, ObjectList& out) {
  return AddInstance(ns, "QX_SoftwareIdentity", out, [&](Filler& f) {
    f.Text(u"InstanceID", kSoftwareInstanceId)
        .Text(u"Name", "QX disk threshold provider")
        .Texts(u"IdentityInfoValue", {kVersionFile})
        .Number(u"MajorVersion", facts.version[0])
        .Number(u"MinorVersion", facts.version[1])
        .Number(u"RevisionNumber", facts.version[2])
        .Number(u"BuildNumber", facts.version[3]);
  });
}

HRESULT BuildDiskState(IWbemServices* ns, const DiskFigures& d, ObjectList& out) {
  return AddInstance(ns, "QX_DiskState", out, [&](Filler& f) {
    f.Text(u"Name", d.disk)
        .Text(u"State", std::string(DiskStateName(d.state)))
        .Text(u"Device", d.device)
        .Text(u"FileSystem", d.fsType)
        .Number64(u"SizeBytes", d.sizeBytes)
        .Number64(u"FreeBytes", d.freeBytes)
        .Number(u"UsedPercent", d.usedPercent)
        .Text(u"LastChange", CimDateTime(d.lastChange))
        .Number64(u"WarningIndications", d.warnings)
        .Number64(u"CriticalIndications", d.criticals)
        .Number64(u"ClearedIndications", d.cleared);
    // A disk without thresholds keeps these properties as spawned, rather than showing a threshold
    // of 0.
    if (d.thresholds) {
      f.Number(u"WarningThreshold", d.thresholds->warning)
          .Number(u"CriticalThreshold", d.thresholds->critical)
          .Text(u"NeverAlerts", NeverAlertsReason(*d.thresholds));
    }
  });
}

}  // namespace

MachineFacts ReadPackageFacts() {
  MachineFacts facts;
  facts.serialNumber = ReadDmi("product_serial");
  facts.productId = ReadDmi("product_sku");
  // The UUID stands in only when the firmware gives no SKU.
  if (facts.productId.empty()) facts.productId = ReadDmi("product_uuid");
  facts.model = ReadDmi("product_name");
  facts.manufacturer = ReadDmi("sys_vendor");
  // Brace initialisation lets the compiler check the macro: more than four values, or a constant
  // beyond 16 bits, does not compile, and missing ones become 0.
  const uint16_t version[4] = {QX_PROVIDER_VERSION};
  for (int i = 0; i < 4; ++i) facts.version[i] = version[i];
  return facts;
}

HRESULT BuildDiskInstance(IWbemClassObject* diskClass, const DiskReading& reading, com_ptr<IWbemClassObject>& out) {
  HRESULT hr = diskClass->SpawnInstance(0, out.put());
  if (FAILED(hr)) return hr;
  // The property is 32 bits wide, so larger figures are capped: 5,000,000,000 MB is reported as
  // 4,294,967,295, where the bare cast would wrap to 705,032,704.
  const uint64_t megabytes = reading.freeMegabytes > UINT32_MAX ? UINT32_MAX : reading.freeMegabytes;
  // If a put fails, `out` still holds the partly filled object, so callers must go by the HRESULT.
  return Filler{out.get()}
      .Text(u"Name", reading.name)
      .Number(u"PercentFreeSpace", reading.percentFree)
      .Number(u"FreeMegabytes", static_cast<uint32_t>(megabytes))
      .hr;
}

// `previous` comes before `target` and both have the same type, so swapped arguments would compile
// and reverse the event.
HRESULT BuildModificationEvent(IWbemClassObject* eventClass, IWbemClassObject* previous, IWbemClassObject* target,
                               com_ptr<IWbemClassObject>& out) {
  HRESULT hr = eventClass->SpawnInstance(0, out.put());
  if (SUCCEEDED(hr)) hr = PutObject(out.get(), u"TargetInstance", target);
  if (SUCCEEDED(hr)) hr = PutObject(out.get(), u"PreviousInstance", previous);
  return hr;
}

InstanceSource MakeDiskInstanceSource(DiskSource disks) {
  return [disks = std::move(disks)](IWbemServices* ns, const std::string& className, ObjectList& out) -> HRESULT {
    if (className != kDiskClass) return WBEM_E_INVALID_CLASS;
    // The source is asked again on each enumeration, so the figures are read at query time and not
    // when the closure was made.
    const std::vector<DiskReading> readings = disks();
    // No disks is a success with nothing added, and the class lookup is spared.
    if (readings.empty()) return S_OK;
    com_ptr<IWbemClassObject> diskClass;
    HRESULT hr = GetObjectByPath(ns, kDiskClass, diskClass);
    // The condition also covers the lookup above: when that failed, the loop never runs and its
    // error is returned.
    for (size_t i = 0; SUCCEEDED(hr) && i < readings.size(); ++i) {
      com_ptr<IWbemClassObject> object;
      hr = BuildDiskInstance(diskClass.get(), readings[i], object);
      if (SUCCEEDED(hr)) out.push_back(object);
    }
    return hr;
  };
}

InstanceSource MakeSystemInstanceSource(MachineFacts facts) {
  // The facts are captured by value, so a later change to the machine shows only in a source made
  // anew.
  return [facts = std::move(facts)](IWbemServices* ns, const std::string& className, ObjectList& out) -> HRESULT {
    if (className == "QX_WinComputerSystem") return BuildComputerSystem(ns, facts, out);
    if (className == "QX_PhysicalPackage") return BuildPackage(ns, facts, out);
    if (className == "QX_ComputerSystemPackage") return BuildSystemPackage(ns, facts, out);
    if (className == "QX_SoftwareIdentity") return BuildSoftwareIdentity(ns, facts, out);
    return WBEM_E_INVALID_CLASS;
  };
}

InstanceSource MakeDiskStateInstanceSource() {
  return [](IWbemServices* ns, const std::string& className, ObjectList& out) -> HRESULT {
    if (className != "QX_DiskState") return WBEM_E_INVALID_CLASS;
    std::string error;
    const std::optional<DiskStateFile> state = ReadDiskStateFile(DiskStateFilePath(), error);
    // Checked before the missing state below, so that a failed read is reported as an error and
    // not as a machine without disks.
    if (!error.empty()) return WBEM_E_FAILED;
    if (!state) return S_OK;
    for (const DiskFigures& disk : state->disks) {
      const HRESULT hr = BuildDiskState(ns, disk, out);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  };
}

}  // namespace host
