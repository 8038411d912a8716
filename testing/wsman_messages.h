#pragma once
// WS-Management request envelopes and a reader of their answers, for tests that speak to the
// endpoint directly or through a client's transport.

#include <string>

namespace qxtesting {

// A SOAP 1.2 envelope with the addressing, WS-Management and enumeration namespaces bound, the
// MessageID "uuid:req" (answers relate to it) and the given header elements and body.
inline std::string WsmanEnvelope(const std::string& action, const std::string& uri, const std::string& header,
                                 const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
         "xmlns:wsen=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\"><s:Header><wsa:Action>" +
         action + "</wsa:Action><wsa:MessageID>uuid:req</wsa:MessageID><wsman:ResourceURI>" + uri +
         "</wsman:ResourceURI>" + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// An Identify request: no addressing headers, as clients send it.
inline std::string WsmanIdentifyEnvelope() {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"><s:Header/>"
         "<s:Body><wsmid:Identify/></s:Body></s:Envelope>";
}

// The text between the first `open` and the `close` after it; empty when either is missing.
inline std::string TextBetween(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

}  // namespace qxtesting
