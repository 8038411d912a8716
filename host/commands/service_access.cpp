/*
 * Opens the two things a subcommand needs before it can work, a session and then a namespace, and
 * reports each failure itself as one line, so callers only have to return their failing exit code.
 */
#include "commands/service_access.h"

#include "disks.h"
#include "wmi_client.h"

namespace host {

std::unique_ptr<Session> OpenSessionFor(const char* subcommand, std::ostream& err) {
  SessionOptions options;
  options.disks = [] { return ReadDisks(); };
  auto session = Session::Open(std::move(options));
  if (!session) {
    err << "wmihost " << subcommand << ": " << session.error().message << "\n";
    return nullptr;
  }
  return std::move(session).value();
}

bool Connect(const char* subcommand, std::string_view ns, com_ptr<IWbemServices>& services, std::ostream& err) {
  const HRESULT hr = ConnectNamespace(ns, services);
  if (SUCCEEDED(hr)) return true;
  err << "wmihost " << subcommand << ": ";
  // A namespace that does not exist gets its own wording; other failures share the general one,
  // and both end in the HRESULT's text.
  if (hr == WBEM_E_INVALID_NAMESPACE) {
    err << "there is no namespace '" << ns << "'";
  } else {
    err << "cannot open namespace '" << ns << "'";
  }
  err << ": " << HResultText(hr) << "\n";
  return false;
}

}  // namespace host
