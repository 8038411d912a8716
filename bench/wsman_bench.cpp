// The WS-Management endpoint through libmicrohttpd on loopback, over one kept-alive curl
// connection, with a real service holding 1,000 disk instances. BM_EnumeratePull: a whole
// enumeration (Enumerate, then Pulls of 100 until the end); BM_Get: one instance by its key.
// Reported: the time per enumeration or Get (latency) and requests per second. The login is
// a stand-in (PAM's cost is that of the machine's PAM stack, not the endpoint's).
#include <objbase.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "endpoints/wsman/endpoint.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"
#include "wbem/service/service.h"

namespace {

constexpr int kDisks = 1000;
// After /wmi/ come the namespace with forward slashes and then the class. It has to match the
// namespace and class that Bench compiles, where the case of the namespace differs but does not
// count.
const std::string kUri = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/QX_BenchDisk";

// Puts header and body into the message as they are, without escaping, so callers must pass
// well-formed XML. The prefixes s, wsa, wsman and wsen are declared on the root element, so both
// fragments may use them.
std::string Envelope(const std::string& action, const std::string& header, const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
         "xmlns:wsen=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\"><s:Header><wsa:Action>" +
         action + "</wsa:Action><wsa:MessageID>uuid:b</wsa:MessageID><wsman:ResourceURI>" + kUri +
         "</wsman:ResourceURI>" + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// curl may deliver a reply in several pieces, hence the append. The return value must be the
// number of bytes taken, as any other number makes curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One service, one endpoint and one connection for every benchmark.
struct Bench {
  // Works from the bottom up: the instances are in the repository before the service starts, the
  // service runs before the endpoint, and the URL is made last because it needs the endpoint's
  // port. A failed step ends the process, since no benchmark could run without it.
  Bench() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::u16string mof = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\CIMv2\")\n"
                         u"class QX_BenchDisk { [key] string Name; uint32 PercentFreeSpace; uint64 FreeMegabytes; "
                         u"string FileSystem; boolean Watched; };\n";
    // Compiles 1,000 instances named /srv/volume-0 to /srv/volume-999. They differ in the key
    // alone, so the rows of an enumeration are almost equal in size.
    for (int i = 0; i < kDisks; ++i) {
      const std::string n = std::to_string(i);
      mof += u"instance of QX_BenchDisk { Name = \"/srv/volume-" + std::u16string(n.begin(), n.end()) +
             u"\"; PercentFreeSpace = 42; FreeMegabytes = 123456789; FileSystem = \"xfs\"; Watched = TRUE; };\n";
    }
    auto repo = wbem::Repository::ForMachine();
    if (!repo || !wbem::CompileMofText(mof, "bench.mof", **repo).ok()) std::abort();
    auto started = wbem::ScopedService::Start();
    if (!started) std::abort();
    service = std::move(*started);
    endpoints::wsman::EndpointOptions options;
    // Port 0 lets the system choose a free port, which server->port() then reports for the URL.
    auto where = endpoints::ParseListenAddress("127.0.0.1:0");
    options.where = *where;
    // Gives the same caller for every login without looking at the credentials, so no password
    // check is in the figures.
    options.login = [](const endpoints::wsman::Credentials&) -> wbem::Result<endpoints::Caller> {
      return endpoints::Caller{0, "account 'root'", true};
    };
    auto endpoint = endpoints::wsman::Endpoint::Start(std::move(options));
    if (!endpoint) std::abort();
    server = std::move(*endpoint);
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/wsman";
    // The one handle serves all requests. curl keeps the connection with the handle, so connecting
    // is paid for once.
    curl = curl_easy_init();
    headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml;charset=UTF-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl does not copy this list, so it is kept as a member for as long as the handle is used.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERPWD, "root:bench");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  }
  // Sends one request and waits for the whole reply. curl keeps just the pointers to body and out,
  // so both are set anew for each call and must live until curl_easy_perform returns. CURLE_OK
  // means that the transfer worked, not that the HTTP status was good, so callers look at the
  // reply itself.
  std::string Post(const std::string& body) {
    std::string out;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    return out;
  }

  qxtesting::ScopedMachineRoot root;
  std::unique_ptr<wbem::ScopedService> service;
  std::unique_ptr<endpoints::wsman::Endpoint> server;
  std::string url;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
};

Bench& Shared() {
  static Bench* bench = new Bench;  // lives to the process's end: the service's threads do too
  return *bench;
}

// Gives the text between the first open and the next close, or an empty string when open does not
// occur. With "</" as close, <wsen:EnumerationContext>abc</wsen:EnumerationContext> gives abc. If
// close is missing, the rest of the text is returned.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end - start - open.size());
}

void BM_EnumeratePull(benchmark::State& state) {
  Bench& b = Shared();
  const std::string enumerate = Envelope("http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate", "",
                                         "<wsen:Enumerate/>");
  size_t requests = 0, items = 0;
  for (auto _ : state) {
    // Enumerate returns a context that names the enumeration, and the first Pull has to send it
    // back.
    std::string context = Between(b.Post(enumerate), "<wsen:EnumerationContext>", "</");
    ++requests;
    // Runs until a reply carries no context. With 1,000 disks and at most 100 in a reply that
    // takes at least 10 Pulls, so an iteration makes 11 requests or more.
    while (!context.empty()) {
      const std::string reply = b.Post(Envelope("http://schemas.xmlsoap.org/ws/2004/09/enumeration/Pull", "",
                                                "<wsen:Pull><wsen:EnumerationContext>" + context +
                                                    "</wsen:EnumerationContext><wsen:MaxElements>100"
                                                    "</wsen:MaxElements></wsen:Pull>"));
      ++requests;
      // Counts the start tags. The search text begins with < and the prefix, so end tags do not
      // match, and moving at on by one keeps the next search from finding the same tag again.
      size_t at = 0;
      while ((at = reply.find("<p:QX_BenchDisk ", at)) != std::string::npos) ++items, ++at;
      // The next Pull uses the context from this reply, not the one from Enumerate.
      context = Between(reply, "<wsen:EnumerationContext>", "</");
    }
  }
  // An error reply also has no context and would end the loop early, making the enumeration look
  // fast. The total gives it away: 3 iterations must have counted 3,000 items.
  if (items != static_cast<size_t>(kDisks) * state.iterations()) state.SkipWithError("not every instance came");
  state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
// Uses real time because the endpoint and the service do their work on threads of their own, which
// the CPU time of the benchmark thread does not include.
BENCHMARK(BM_EnumeratePull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Get(benchmark::State& state) {
  Bench& b = Shared();
  const std::string get = Envelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Get",
                                   "<wsman:SelectorSet><wsman:Selector Name=\"Name\">/srv/volume-500"
                                   "</wsman:Selector></wsman:SelectorSet>",
                                   "");
  for (auto _ : state) {
    // Looks for the key in the reply, so an error answer or another instance is not timed as a
    // successful Get.
    if (b.Post(get).find("<p:Name>/srv/volume-500</p:Name>") == std::string::npos) state.SkipWithError("no instance");
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
