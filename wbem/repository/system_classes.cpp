/*
 * Turns a MOF text compiled into the program into a list of class declarations and hands the same
 * list to every caller. The first request runs the parser over the text; the parser calls back a
 * sink, which converts each class and appends it in the order of the text. A syntax error, a class
 * that does not convert and an instance all end in std::logic_error, because the input is fixed
 * and cannot be put right at run time.
 */
#include "wbem/repository/system_classes.h"

#include <stdexcept>

#include "wbem/mof/mof_loader.h"
#include "wbem/mof/mof_parser.h"
#include "wbem/object/names.h"

namespace wbem {
namespace {

// The collector keeps the order of this text and does not check it, so a class has to stand after
// its superclass: __Event, for instance, after __IndicationRelated. An edit here goes with a
// raised kSystemClassesVersion, which is what makes a repository update its namespaces.
constexpr char16_t kSystemMof[] = uR"MOF(
[abstract] class __SystemClass { };
class __NAMESPACE : __SystemClass { [key] string Name; };

[abstract] class __Provider : __SystemClass { [key] string Name; };
class __Win32Provider : __Provider
{
  string CLSID;
  string ClientLoadableCLSID;
  string DefaultMachineName;
  string HostingModel = "NetworkServiceHost";
  string HostingGroup;
  boolean PerUserInitialization = FALSE;
  boolean Pure = TRUE;
  datetime UnloadTimeout;
  sint32 ImpersonationLevel = 0;
  sint32 InitializationReentrancy = 0;
  boolean InitializeAsAdminFirst = FALSE;
  boolean SupportsExplicitShutdown = FALSE;
};

[abstract] class __ProviderRegistration : __SystemClass { [key] __Provider ref Provider; };
[abstract] class __ObjectProviderRegistration : __ProviderRegistration
{
  boolean SupportsPut = FALSE;
  boolean SupportsGet = FALSE;
  boolean SupportsDelete = FALSE;
  boolean SupportsEnumeration = FALSE;
  boolean SupportsBatching = FALSE;
  boolean SupportsTransactions = FALSE;
  string QuerySupportLevels[];
  sint32 InteractionType = 0;
};
class __InstanceProviderRegistration : __ObjectProviderRegistration { };
class __EventProviderRegistration : __ProviderRegistration { string EventQueryList[]; };
class __EventConsumerProviderRegistration : __ProviderRegistration { string ConsumerClassNames[]; };

[abstract] class __IndicationRelated : __SystemClass { };
[abstract] class __Event : __IndicationRelated
{
  uint8 SECURITY_DESCRIPTOR[];
  uint64 TIME_CREATED;
};
class __ExtrinsicEvent : __Event { };
class __InstanceOperationEvent : __Event { object TargetInstance; };
class __InstanceCreationEvent : __InstanceOperationEvent { };
class __InstanceDeletionEvent : __InstanceOperationEvent { };
class __InstanceModificationEvent : __InstanceOperationEvent { object PreviousInstance; };
class __ClassOperationEvent : __Event { object TargetClass; };
class __ClassCreationEvent : __ClassOperationEvent { };
class __ClassDeletionEvent : __ClassOperationEvent { };
class __ClassModificationEvent : __ClassOperationEvent { object PreviousClass; };
class __NamespaceOperationEvent : __Event { object TargetNamespace; };
class __NamespaceCreationEvent : __NamespaceOperationEvent { };
class __NamespaceDeletionEvent : __NamespaceOperationEvent { };
class __NamespaceModificationEvent : __NamespaceOperationEvent { object PreviousNamespace; };
class __TimerEvent : __Event
{
  string TimerId;
  uint32 NumFiring;
};

class __EventFilter : __IndicationRelated
{
  [key] string Name;
  string Query;
  string QueryLanguage;
  string EventNamespace;
  string EventAccess;
  uint8 CreatorSID[];
};
[abstract] class __EventConsumer : __IndicationRelated
{
  string MachineName;
  uint32 MaximumQueueSize;
  uint8 CreatorSID[];
};
class __FilterToConsumerBinding : __IndicationRelated
{
  [key] __EventConsumer ref Consumer;
  [key] __EventFilter ref Filter;
  boolean DeliverSynchronously = FALSE;
  uint32 DeliveryQoS;
  boolean MaintainSecurityContext = FALSE;
  boolean SlowDownProviders = FALSE;
  uint8 CreatorSID[];
};

class __NotifyStatus : __SystemClass { uint32 StatusCode; };
class __ExtendedStatus : __NotifyStatus
{
  string Description;
  string Operation;
  string ParameterInfo;
  string ProviderName;
};
)MOF";

class Collector : public MofSink {
 public:
  void on_pragma(const MofPragma&) override {}
  void on_class(const MofClass& cls) override {
    auto decl = ClassDeclFromMof(cls);
    // No line or column is at hand here, so the class name tells which definition failed.
    if (!decl) throw std::logic_error("system class " + ToUtf8(cls.name) + ": " + decl.error().message);
    decls.push_back(std::move(*decl));
  }
  void on_instance(const MofInstance&) override { throw std::logic_error("instances among the system classes"); }
  void on_error(const std::string&, int line, int column, const std::string& message) override {
    throw std::logic_error("system classes " + std::to_string(line) + ":" + std::to_string(column) + ": " + message);
  }
  // Filled in callback order and moved out once parsing has returned.
  std::vector<ClassDecl> decls;
};

}  // namespace

// The static local is initialised once, even when several threads make the first call together,
// and the reference stays good until static objects are destroyed at exit. If parsing throws, the
// static stays uninitialised and the next call parses again.
const std::vector<ClassDecl>& SystemClassDecls() {
  static const std::vector<ClassDecl> decls = [] {
    Collector c;
    ParseMof(kSystemMof, "<system classes>", c);
    // c.decls is a member, not a local variable, so without std::move the return would copy the
    // whole vector.
    return std::move(c.decls);
  }();
  return decls;
}

}  // namespace wbem
