#include "commands/query.h"

#include <type_traits>
#include <variant>

#include <CLI/CLI.hpp>
#include <utf.h>

#include "commands/on_service.h"
#include "commands/service_access.h"
#include "exit_codes.h"
#include "indication_printer.h"
#include "wbem/wql/parser.h"
#include "wmi_client.h"

namespace host {

namespace {

void CollectProperties(const wbem::wql::Expr& e, std::vector<const wbem::wql::PropertyPath*>& out) {
  using namespace wbem::wql;
  std::visit(
      [&](const auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Comparison>) {
          for (const Operand* side : {&node.lhs, &node.rhs}) {
            if (side->property()) out.push_back(side->property());
          }
        } else if constexpr (std::is_same_v<Node, NullTest> || std::is_same_v<Node, IsA>) {
          out.push_back(&node.property);
        } else if constexpr (std::is_same_v<Node, Not>) {
          CollectProperties(*node.operand, out);
        } else {
          for (const ExprPtr& operand : node.operands) CollectProperties(*operand, out);
        }
      },
      e.node);
}

// The first property the query names that `cls` does not have; empty when it has them all.
std::string MissingProperty(IWbemClassObject* cls, const wbem::wql::Query& query) {
  std::vector<const wbem::wql::PropertyPath*> named;
  for (const auto& p : query.properties) named.push_back(&p);
  if (query.where) CollectProperties(*query.where, named);
  for (const wbem::wql::PropertyPath* path : named) {
    const std::u16string& name = path->names.front();
    if (name.starts_with(u"__")) continue;  // system names are on every object
    unique_variant value;
    if (FAILED(cls->Get(name.c_str(), 0, value.put(), nullptr, nullptr))) return platform::ToUtf8(name);
  }
  return {};
}

// The service refuses a query with a code only; say which name in it is unknown, where the
// code says that a name is.
std::string DescribeQueryFailure(IWbemServices* ns, const QueryOptions& command, const wbem::wql::Query& query,
                                 HRESULT hr) {
  const std::string where = " in namespace '" + command.queryNamespace + "'";
  const std::string cls = platform::ToUtf8(query.class_name);
  if (query.is_meta_class()) return HResultText(hr);
  com_ptr<IWbemClassObject> definition;
  if (FAILED(GetObjectByPath(ns, cls, definition))) {
    const bool unknown = hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_NOT_FOUND;
    return unknown ? "no class '" + cls + "'" + where + ": " + HResultText(hr) : HResultText(hr);
  }
  if (hr == WBEM_E_INVALID_QUERY || hr == WBEM_E_INVALID_PROPERTY || hr == WBEM_E_NOT_FOUND) {
    if (const std::string missing = MissingProperty(definition.get(), query); !missing.empty()) {
      return "class '" + cls + "'" + where + " has no property '" + missing + "': " + HResultText(hr);
    }
  }
  return HResultText(hr);
}

}  // namespace

QueryOptions QueryFromRequest(const endpoints::Request& request) {
  return {request.queryNamespace, request.queryJson, request.wql};
}

int QueryOnService(const QueryOptions& command, std::ostream& out, std::ostream& err) {
  // The service refuses a bad query with a code only; show people where it went wrong.
  const auto parsed = wbem::wql::parse(platform::ToUtf16(command.wql));
  if (!parsed.ok()) {
    err << "wmihost query: " << HResultText(parsed.code()) << ": " << parsed.error().describe() << "\n";
    return kExitFailed;
  }
  com_ptr<IWbemServices> ns;
  if (!Connect("query", command.queryNamespace, ns, err)) return kExitFailed;
  ObjectList rows;
  const HRESULT hr = QueryObjects(ns.get(), command.wql, rows);
  if (FAILED(hr)) {
    err << "wmihost query: " << DescribeQueryFailure(ns.get(), command, *parsed, hr) << "\n";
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
  // A bad query is shown without setting the machine up first.
  if (!wbem::wql::parse(platform::ToUtf16(options_.wql)).ok())
    return QueryOnService(options_, console.out, console.err);
  auto session = OpenSessionFor("query", console.err);
  return session ? QueryOnService(options_, console.out, console.err) : kExitFailed;
}

}  // namespace host
