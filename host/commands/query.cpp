/*
 * Runs one WQL query and prints each instance it returns, or one error line when the service
 * refuses it. Define() binds the command line to options_, and the options then take one of two
 * paths. Run() opens a session in this process and calls QueryOnService(); RequestForService()
 * packs the same three values into a request, which QueryFromRequest() turns back into
 * QueryOptions. QueryOnService() starts nothing itself, so a session or a running service must
 * exist before it is called.
 */
#include "commands/query.h"

#include <CLI/CLI.hpp>

#include "commands/on_service.h"
#include "commands/service_access.h"
#include "exit_codes.h"
#include "indication_printer.h"
#include "wmi_client.h"

namespace host {

namespace {

// A refused query in the words people read, from the service's explanation: the unknown class
// or property where it names one ("Class" or "Class.Property" in ParameterInfo), else its
// description, which says where in the query it went wrong.
std::string DescribeQueryFailure(const QueryOptions& command, HRESULT hr, IWbemClassObject* explanation) {
  if (!explanation) return HResultText(hr);
  const std::string where = " in namespace '" + command.queryNamespace + "'";
  const std::string parameter = GetString(explanation, u"ParameterInfo").value_or("");
  const size_t dot = parameter.find('.');
  // A class name has no dot, so a ParameterInfo that has one, or an empty one, falls through to
  // the description instead of being printed as a class.
  if (hr == WBEM_E_INVALID_CLASS && !parameter.empty() && dot == std::string::npos) {
    return "no class '" + parameter + "'" + where + ": " + HResultText(hr);
  }
  // "Win32_Foo.Bar" splits at the first dot into class 'Win32_Foo' and property 'Bar'. The npos
  // test has to stay: without a dot, dot + 1 wraps to 0 and the whole text would pass for the
  // property.
  if (hr == WBEM_E_INVALID_QUERY && dot != std::string::npos) {
    return "class '" + parameter.substr(0, dot) + "'" + where + " has no property '" + parameter.substr(dot + 1) +
           "': " + HResultText(hr);
  }
  const std::string description = GetString(explanation, u"Description").value_or("");
  return description.empty() ? HResultText(hr) : HResultText(hr) + ": " + description;
}

}  // namespace

QueryOptions QueryFromRequest(const endpoints::Request& request) {
  // Initialised by position, so the order must follow the fields of QueryOptions: namespace, JSON
  // flag, query text.
  return {request.queryNamespace, request.queryJson, request.wql};
}

int QueryOnService(const QueryOptions& command, std::ostream& out, std::ostream& err) {
  com_ptr<IWbemServices> ns;
  if (!Connect("query", command.queryNamespace, ns, err)) return kExitFailed;
  ObjectList rows;
  com_ptr<IWbemClassObject> explanation;
  const HRESULT hr = QueryObjectsExplained(ns.get(), command.wql, rows, explanation);
  if (FAILED(hr)) {
    err << "wmihost query: " << DescribeQueryFailure(command, hr, explanation.get()) << "\n";
    return kExitFailed;
  }
  for (auto& row : rows) {
    out << (command.queryJson ? FormatObjectJson(row.get()) + "\n" : ObjectText(row.get()));
  }
  return kExitOk;
}

CLI::App* QuerySubcommand::Define(CLI::App& app) {
  CLI::App* query = app.add_subcommand("query", "Run a WQL query and print the instances");
  query->add_option("--namespace", options_.queryNamespace, "Namespace to query")->capture_default_str();
  // The callback runs only when --format is given. Otherwise queryJson keeps its false, which
  // agrees with the "mof" default of format_, so the two defaults must change together.
  query->add_option("--format", format_, "Output: mof or json")
      ->check(CLI::IsMember({"mof", "json"}))
      ->capture_default_str()
      ->each([this](const std::string& format) { options_.queryJson = format == "json"; });
  query->add_option("WQL", options_.wql,
                    "The query, e.g. --namespace 'root\\QXQ\\default' \"SELECT * FROM QXVelDiskThresh\"")
      ->required();
  query->footer(
      "Examples:\n"
      "  wmihost query \"SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk\"\n"
      "  wmihost query --namespace 'root\\QXQ\\default' \"SELECT * FROM QXVelDiskThresh\"\n"
      "  wmihost query --namespace 'root\\QXQ' --format json \"SELECT * FROM meta_class\"");
  return query;
}

std::optional<endpoints::Request> QuerySubcommand::RequestForService() const {
  endpoints::Request request;
  request.operation = endpoints::Operation::Query;
  request.queryNamespace = options_.queryNamespace;
  request.wql = options_.wql;
  request.queryJson = options_.queryJson;
  return request;
}

int QuerySubcommand::Run(Console& console) {
  auto session = OpenSessionFor("query", console.err);
  return session ? QueryOnService(options_, console.out, console.err) : kExitFailed;
}

}  // namespace host
