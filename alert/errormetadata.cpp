/*
 * Looks up the one metadata row for a pair of error IDs and copies its values into an indication.
 * A table drives the copying: each entry names the source property, the target property and the
 * form of the value, and the form picks a template instance whose type in turn picks the reader
 * and the writer. A value that cannot be read is passed over, while a value that cannot be written
 * ends the copy. The public function checks its arguments and keeps exceptions inside the barrier.
 */
#include "alert/errormetadata.h"

#include <optional>

#include "alert/alertproperties.h"
#include "wmi/wide_string.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

namespace {

constexpr WCHAR kQxNamespace[] = TEXT("root\\QXQ");

// Stands for the C++ type in which a value travels from row to indication. A new form needs a case
// in CopyMetadataValue and one overload each of ReadRowValue and WriteValue.
enum class MetadataForm { Text, UInt16, UInt32, TextArray };

struct MetadataCopy {
  LPCWSTR rowProperty;
  LPCWSTR indicationProperty;
  MetadataForm form;
};

// Row property -> indication property, in the order the copies are made.
constexpr MetadataCopy kCopyMap[] = {
    {TEXT("Description"), AlertProperty::Description, MetadataForm::Text},
    {TEXT("AlertType"), AlertProperty::AlertType, MetadataForm::UInt16},
    {TEXT("OtherAlertType"), AlertProperty::OtherAlertType, MetadataForm::Text},
    {TEXT("Severity"), AlertProperty::PerceivedSeverity, MetadataForm::UInt16},
    {TEXT("OtherSeverity"), AlertProperty::OtherSeverity, MetadataForm::Text},
    {TEXT("ProbableCause"), AlertProperty::ProbableCause, MetadataForm::UInt16},
    {TEXT("Actions"), AlertProperty::RecommendedActions, MetadataForm::TextArray},
    {TEXT("Summary"), AlertProperty::Summary, MetadataForm::Text},
    {TEXT("EventCategory"), AlertProperty::EventCategory, MetadataForm::UInt32},
    {TEXT("OtherEventCategory"), AlertProperty::OtherEventCategory, MetadataForm::Text},
    {TEXT("ProbableCauseDescription"), AlertProperty::ProbableCauseDescription, MetadataForm::Text},
};

// One reader and one writer per value form, chosen by the value's type.
HRESULT ReadRowValue(IWbemClassObject* row, LPCWSTR name, CWideString& value) {
  return GetStringProperty(row, name, value);
}
// A UINT16 variable cannot bind to a UINT32 reference, so the overload follows the exact type and
// the two numeric forms cannot be mixed up.
HRESULT ReadRowValue(IWbemClassObject* row, LPCWSTR name, UINT16& value) { return GetUInt16Property(row, name, value); }
HRESULT ReadRowValue(IWbemClassObject* row, LPCWSTR name, UINT32& value) { return GetUInt32Property(row, name, value); }
HRESULT ReadRowValue(IWbemClassObject* row, LPCWSTR name, CWideStringList& value) {
  return GetStringArrayProperty(row, name, value);
}
HRESULT WriteValue(IWbemClassObject* indication, LPCWSTR name, const CWideString& value) {
  return PutStringProperty(indication, name, value);
}
HRESULT WriteValue(IWbemClassObject* indication, LPCWSTR name, UINT16 value) {
  return PutUInt16Property(indication, name, value);
}
HRESULT WriteValue(IWbemClassObject* indication, LPCWSTR name, UINT32 value) {
  return PutUInt32Property(indication, name, value);
}
HRESULT WriteValue(IWbemClassObject* indication, LPCWSTR name, const CWideStringList& value) {
  return PutStringArrayProperty(indication, name, value);
}

// Reads one row value and writes it to the indication. Nothing when the row has no usable
// value; otherwise the result of the write.
template <class T>
std::optional<HRESULT> CopyValue(IWbemClassObject* row, IWbemClassObject* indication, const MetadataCopy& copy) {
  T value{};
  // Keeps an unreadable value apart from a failed write: the first gives nullopt and the loop goes
  // on, the second gives a failed HRESULT and the loop stops.
  if (FAILED(ReadRowValue(row, copy.rowProperty, value))) return std::nullopt;
  return WriteValue(indication, copy.indicationProperty, value);
}

std::optional<HRESULT> CopyMetadataValue(IWbemClassObject* row, IWbemClassObject* indication,
                                         const MetadataCopy& copy) {
  switch (copy.form) {
    case MetadataForm::Text:
      return CopyValue<CWideString>(row, indication, copy);
    case MetadataForm::UInt16:
      return CopyValue<UINT16>(row, indication, copy);
    case MetadataForm::UInt32:
      return CopyValue<UINT32>(row, indication, copy);
    case MetadataForm::TextArray:
      return CopyValue<CWideStringList>(row, indication, copy);
  }
  return std::nullopt;
}

HRESULT FillErrorMetadataOrThrow(IWbemClassObject* indication, LPCWSTR errorId1, LPCWSTR errorId2) {
  // The keys are escaped so that no key text can widen or change the selection.
  CWideString query = TEXT("SELECT * FROM QX_ErrorMetadataForAlertIndication WHERE ErrorID1 = ");
  query += QuoteWqlString(errorId1, TEXT('"'));
  query += TEXT("  AND ErrorID2 = ");
  query += QuoteWqlString(errorId2, TEXT('"'));

  CWmiObjectList rows;
  HRESULT result = ExecWmiQuery(kQxNamespace, query.data(), rows);
  // The row count decides, not the query's result, so a failed query that leaves the list empty
  // ends here too. The front() call below relies on there being one row.
  if (rows.size() != 1) return WBEM_E_FAILED;

  for (const MetadataCopy& copy : kCopyMap) {
    const std::optional<HRESULT> written = CopyMetadataValue(rows.front().get(), indication, copy);
    if (!written) continue;
    // A skipped entry leaves the previous result standing: if Description is written and the row's
    // AlertType is NULL, Description's result is kept until the next write.
    result = *written;
    // The writer's own code is replaced by WBEM_E_FAILED. With PerceivedSeverity declared as a
    // string, the copy stops here after Description, AlertType and OtherAlertType, and those three
    // stay written.
    if (FAILED(result)) return WBEM_E_FAILED;
  }
  return result;
}

}  // namespace

HRESULT FillErrorMetadata(IWbemClassObject* indication, LPCWSTR errorId1, LPCWSTR errorId2) {
  if (indication == nullptr || errorId1 == nullptr || errorId2 == nullptr) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&] { return FillErrorMetadataOrThrow(indication, errorId1, errorId2); });
}
