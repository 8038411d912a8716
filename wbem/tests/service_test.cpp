// The service as a client sees it: the locator from CoCreateInstance, ConnectServer,
// GetObject, ExecQuery with the semi-synchronous flags, enumerators, PutInstance,
// DeleteInstance, CreateInstanceEnum, PutClass and the context object.
#include <oleauto.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "testing/owned_com_object.h"
#include "wbem/object/names.h"

namespace wbem::testing {
namespace {

// Exercises the WMI COM interfaces as a client would and checks the HRESULTs, variants and object
// text that come back. The fixture brings up the service and the qxq services pointer used in most
// tests; counts rely on its starting disks C: and D: and the fast disk F:, whose class derives
// from QX_Disk. Calls made with these flags give enumerators that run forward once, while flags of
// 0 give ones that can be reset and cloned. Strings, arrays and raw object pointers handed out
// belong to the test, which frees them by hand or through an owning wrapper.
constexpr LONG kSemiSync = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;

TEST_F(ServiceTest, ConnectServerFindsNamespacesAndRefusesOthers) {
  // The accepted rows differ in case, slash direction and an optional server part, where a dot
  // means this machine. A server with another name fails as a transport error before the namespace
  // matters: root\QXQ itself is valid.
  struct Case {
    const char16_t* ns;
    HRESULT code;
  } cases[] = {
      {u"root\\QXQ", S_OK},
      {u"ROOT\\qxq", S_OK},
      {u"root/QXQ", S_OK},
      {u"\\\\.\\root\\QXQ", S_OK},
      {u"//./root/QXQ", S_OK},
      {u"root", S_OK},
      {u"root\\CIMv2", WBEM_E_INVALID_NAMESPACE},  // not created in this machine
      {u"root\\QXQ\\nope", WBEM_E_INVALID_NAMESPACE},
      {u"", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\elsewhere\\root\\QXQ", WBEM_E_TRANSPORT_FAILURE},
  };
  for (const Case& c : cases) {
    com_ptr<IWbemServices> s;
    EXPECT_EQ(Connect(c.ns, s), c.code) << ToUtf8(c.ns);
    // A refused connection must leave the out pointer empty, and a successful one must fill it.
    EXPECT_EQ(static_cast<bool>(s), SUCCEEDED(c.code)) << ToUtf8(c.ns);
  }
  com_ptr<IWbemLocator> locator;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void()), S_OK);
  com_ptr<IWbemServices> s;
  // The namespace is a good one, so the refusal is about the user name and password: a local
  // connection does not take them.
  EXPECT_EQ(locator->ConnectServer(Bstr(u"root\\QXQ"), Bstr(u"user"), Bstr(u"pw"), nullptr, 0, nullptr, nullptr, s.put()),
            WBEM_E_LOCAL_CREDENTIALS);
  // The same call without credentials, but with nowhere to put the services pointer.
  EXPECT_EQ(locator->ConnectServer(Bstr(u"root\\QXQ"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
}

TEST_F(ServiceTest, TheLocatorIsGoneWithTheService) {
  // Takes the service down, and the locator's class registration with it. The qxq pointer was
  // obtained earlier and does not go through the locator again.
  running.reset();
  com_ptr<IWbemLocator> locator;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void()),
            REGDB_E_CLASSNOTREG);
  // A services object that outlives the registration keeps working.
  EXPECT_TRUE(GetObject(u"QX_Disk.Name=\"C:\""));
}

TEST_F(ServiceTest, GetObjectByPathAndByClassName) {
  // relpath is the path of the object returned, which can differ from the one asked for:
  // QX_Disk.Name="F:" finds the QX_FastDisk instance. An unknown class is "not found" when asked
  // for by name but "invalid class" inside an instance path. Single quotes around a key and a
  // property that is not a key, such as Size, make the path itself invalid.
  struct Case {
    const char16_t* path;
    HRESULT code;
    const char16_t* relpath;
  } cases[] = {
      {u"QX_Disk.Name=\"C:\"", S_OK, u"QX_Disk.Name=\"C:\""},
      {u"qx_disk.name='c:'", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {u"QX_Disk=\"c:\"", S_OK, u"QX_Disk.Name=\"C:\""},
      {u"QX_Disk.Name=\"F:\"", S_OK, u"QX_FastDisk.Name=\"F:\""},
      {u"\\\\.\\root\\QXQ:QX_Disk.Name=\"D:\"", S_OK, u"QX_Disk.Name=\"D:\""},
      {u"QX_Disk", S_OK, u"QX_Disk"},
      {u"qx_fastdisk", S_OK, u"QX_FastDisk"},
      {u"QX_Nope", WBEM_E_NOT_FOUND, nullptr},
      {u"QX_Disk.Name=\"Z:\"", WBEM_E_NOT_FOUND, nullptr},
      {u"QX_Nope.Name=\"Z:\"", WBEM_E_INVALID_CLASS, nullptr},
      {u"QX_Disk.Name=", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {u"QX_Disk.Size=5", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {u"root\\Nope:QX_Disk", WBEM_E_INVALID_NAMESPACE, nullptr},
      {u"QX_Settings=@", WBEM_E_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as a failure that no row expects, so a code that was not filled in cannot pass.
    HRESULT hr = E_FAIL;
    com_ptr<IWbemClassObject> o = GetObject(c.path, &hr);
    EXPECT_EQ(hr, c.code) << ToUtf8(c.path);
    if (c.relpath && o) {
      EXPECT_EQ(StringOf(o.get(), u"__RELPATH"), c.relpath) << ToUtf8(c.path);
    }
  }
  // No path: an empty class to start a new one.
  com_ptr<IWbemClassObject> empty;
  ASSERT_EQ(qxq->GetObject(nullptr, 0, nullptr, empty.put(), nullptr), S_OK);
  unique_variant genus;
  ASSERT_EQ(empty->Get(u"__GENUS", 0, genus.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(genus->lVal, WBEM_GENUS_CLASS);
}

TEST_F(ServiceTest, SystemPropertiesOfInstancesAndClasses) {
  // The fast disk is used because its class has a superclass; for a class at the top, __CLASS and
  // __DYNASTY would be the same and a mix-up would not show.
  com_ptr<IWbemClassObject> f = GetObject(u"QX_FastDisk.Name=\"F:\"");
  com_ptr<IWbemClassObject> cls = GetObject(u"QX_FastDisk");
  ASSERT_TRUE(f && cls);
  const std::u16string server = LocalServerName();
  // The object pointers are borrowed from f and cls, which live until the end of the test.
  struct Case {
    IWbemClassObject* object;
    const char16_t* name;
    CIMTYPE type;
    std::u16string text;  // BSTR values; for integers their decimal text
  } cases[] = {
      {f.get(), u"__CLASS", CIM_STRING, u"QX_FastDisk"},
      {f.get(), u"__SUPERCLASS", CIM_STRING, u"QX_Disk"},
      {f.get(), u"__DYNASTY", CIM_STRING, u"QX_Disk"},
      {f.get(), u"__RELPATH", CIM_STRING, u"QX_FastDisk.Name=\"F:\""},
      {f.get(), u"__PATH", CIM_STRING, u"\\\\" + server + u"\\root\\QXQ:QX_FastDisk.Name=\"F:\""},
      {f.get(), u"__NAMESPACE", CIM_STRING, u"root\\QXQ"},
      {f.get(), u"__SERVER", CIM_STRING, server},
      {f.get(), u"__GENUS", CIM_SINT32, u"2"},
      {f.get(), u"__PROPERTY_COUNT", CIM_SINT32, u"8"},
      {cls.get(), u"__GENUS", CIM_SINT32, u"1"},
      {cls.get(), u"__RELPATH", CIM_STRING, u"QX_FastDisk"},
      {cls.get(), u"__PATH", CIM_STRING, u"\\\\" + server + u"\\root\\QXQ:QX_FastDisk"},
  };
  for (const Case& c : cases) {
    unique_variant v;
    CIMTYPE type = 0;
    LONG flavor = 0;
    ASSERT_EQ(c.object->Get(c.name, 0, v.put(), &type, &flavor), S_OK) << ToUtf8(c.name);
    EXPECT_EQ(type, c.type) << ToUtf8(c.name);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_SYSTEM) << ToUtf8(c.name);
    // The variant's own type picks the comparison. Integers are turned into decimal text first, so
    // a __GENUS of 2 (an instance) is compared as "2" and a class gives "1".
    if (v->vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(v->bstrVal), c.text) << ToUtf8(c.name);
    } else {
      ASSERT_EQ(v->vt, VT_I4) << ToUtf8(c.name);
      EXPECT_EQ(std::to_string(v->lVal), ToUtf8(c.text)) << ToUtf8(c.name);
    }
  }
  unique_variant derivation;
  // Checked apart from the table because it is an array of strings. The class itself is not in it;
  // index 0 holds the immediate superclass.
  ASSERT_EQ(f->Get(u"__DERIVATION", 0, derivation.put(), nullptr, nullptr), S_OK);
  ASSERT_EQ(derivation->vt, VT_ARRAY | VT_BSTR);
  BSTR first = nullptr;
  LONG i = 0;
  // SafeArrayGetElement hands out a copy of the string, which the caller has to free.
  ASSERT_EQ(SafeArrayGetElement(derivation->parray, &i, &first), S_OK);
  EXPECT_EQ(std::u16string(first), u"QX_Disk");
  SysFreeString(first);
  // A fresh instance has no path yet.
  com_ptr<IWbemClassObject> fresh;
  // The key is still null in a spawned instance, so neither path can be built from it, while the
  // class name is already known. StringOf shows a null value as the text <null>.
  ASSERT_EQ(cls->SpawnInstance(0, fresh.put()), S_OK);
  EXPECT_EQ(StringOf(fresh.get(), u"__PATH"), u"<null>");
  EXPECT_EQ(StringOf(fresh.get(), u"__RELPATH"), u"<null>");
  EXPECT_EQ(StringOf(fresh.get(), u"__CLASS"), u"QX_FastDisk");
}

TEST_F(ServiceTest, ExecQueryIsForwardOnlyWithBatchesAndTheEnd) {
  com_ptr<IEnumWbemClassObject> e;
  ASSERT_EQ(qxq->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM QX_Disk"), kSemiSync, nullptr, e.put()), S_OK);
  // Raw pointers, because Next fills a plain array. Each entry it returns carries a reference that
  // has to be released here.
  IWbemClassObject* objs[10] = {};
  ULONG n = 99;
  // Three instances (F: is a fast disk): asked for 2, then 10.
  ASSERT_EQ(e->Next(30000, 2, objs, &n), WBEM_S_NO_ERROR);
  EXPECT_EQ(n, 2u);
  for (ULONG i = 0; i < n; ++i) objs[i]->Release();
  // Fewer objects than asked for means the end was reached: 3 rows less the 2 already read leave
  // 1, reported with WBEM_S_FALSE. That is a success code, so SUCCEEDED alone cannot tell the last
  // batch from a full one.
  ASSERT_EQ(e->Next(30000, 10, objs, &n), WBEM_S_FALSE);
  EXPECT_EQ(n, 1u);
  objs[0]->Release();
  // Asking again after the end is no error; it repeats WBEM_S_FALSE with a count of 0.
  ASSERT_EQ(e->Next(30000, 10, objs, &n), WBEM_S_FALSE);
  EXPECT_EQ(n, 0u);
  // A forward-only enumerator can neither go back nor be copied, so both calls are refused rather
  // than giving part of the rows.
  EXPECT_EQ(e->Reset(), WBEM_E_INVALID_OPERATION);
  com_ptr<IEnumWbemClassObject> clone;
  EXPECT_EQ(e->Clone(clone.put()), WBEM_E_INVALID_OPERATION);
}

TEST_F(ServiceTest, ExecQueryRowsAndErrors) {
  // names is compared in order, so it fixes the sequence of the rows as well as their number.
  // Where code is a failure it stays empty and is not looked at.
  struct Case {
    const char16_t* language;
    const char16_t* query;
    HRESULT code;
    std::vector<std::u16string> names;
  } cases[] = {
      {u"WQL", u"SELECT * FROM QX_Disk WHERE Name = 'c:'", S_OK, {u"C:"}},
      {u"wql", u"SELECT Name FROM QX_Disk WHERE Free < 50", S_OK, {u"C:", u"F:"}},
      {u"WQL", u"SELECT * FROM QX_FastDisk", S_OK, {u"F:"}},
      {u"WQL", u"SELECT * FROM QX_Disk WHERE __CLASS = 'QX_Disk'", S_OK, {u"C:", u"D:"}},
      {u"WQL", u"SELECT * FROM QX_Disk WHERE Label IS NULL", S_OK, {u"D:", u"F:"}},
      {u"WQL", u"SELECT * FROM QX_Disk WHERE Name = 'Z:'", S_OK, {}},
      {u"WQL", u"SELECT * FROM meta_class WHERE __CLASS = 'QX_FastDisk'", S_OK, {u"QX_FastDisk"}},
      {u"SQL", u"SELECT * FROM QX_Disk", WBEM_E_INVALID_QUERY_TYPE, {}},
      {u"WQL", u"SELECT * FROM", WBEM_E_INVALID_QUERY, {}},
      {u"WQL", u"SELECT * FROM QX_Nope", WBEM_E_INVALID_CLASS, {}},
      {u"WQL", u"SELECT * FROM QX_Disk WHERE Nope = 1", WBEM_E_INVALID_QUERY, {}},
  };
  for (const Case& c : cases) {
    com_ptr<IEnumWbemClassObject> e;
    // Even with the semi-synchronous flags a bad query fails in this call, not in a later Next, so
    // failing rows need no enumerator.
    const HRESULT hr = qxq->ExecQuery(Bstr(c.language), Bstr(c.query), kSemiSync, nullptr, e.put());
    EXPECT_EQ(hr, c.code) << ToUtf8(c.query);
    if (FAILED(hr)) continue;
    std::vector<std::u16string> names;
    for (auto& o : Drain(e.get(), 2)) {
      // Rows of meta_class are classes and are told apart by __CLASS; other rows are disks, told
      // apart by Name. The expected text decides: "QX_FastDisk" starts with QX_ and selects
      // __CLASS, "C:" selects Name. The size is tested first because names[0] does not exist when
      // no rows are expected.
      names.push_back(StringOf(o.get(), c.names.size() && c.names[0].rfind(u"QX_", 0) == 0 ? u"__CLASS" : u"Name"));
    }
    EXPECT_EQ(names, c.names) << ToUtf8(c.query);
  }
  // A property list leaves the others NULL but keeps the keys and the path.
  com_ptr<IEnumWbemClassObject> e;
  ASSERT_EQ(qxq->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT Free FROM QX_Disk WHERE Name='C:'"), kSemiSync, nullptr, e.put()),
            S_OK);
  auto rows = Drain(e.get());
  ASSERT_EQ(rows.size(), 1u);
  // C: does have a Label, since the IS NULL query above leaves it out. The null here therefore
  // comes from the property list.
  EXPECT_EQ(StringOf(rows[0].get(), u"Label"), u"<null>");
  EXPECT_EQ(StringOf(rows[0].get(), u"__RELPATH"), u"QX_Disk.Name=\"C:\"");
}

// What a client changes in a row or class object it was handed stays in that object: not in
// the repository's cached rows, another client's copy of the same row, nor a clone made
// before or after the change.
TEST_F(ServiceTest, AChangedObjectStaysTheClientsOwn) {
  // Gives an object's full text, so one string comparison covers its properties and qualifiers
  // together. The returned copy is made before owned frees the BSTR.
  const auto textOf = [](IWbemClassObject* o) {
    BSTR text = nullptr;
    if (FAILED(o->GetObjectText(0, &text))) return std::u16string(u"<error>");
    unique_bstr owned(text);
    return std::u16string(text, SysStringLen(text));
  };
  // Fetches the object anew on each call, so two calls stand for two clients and a later one shows
  // what the repository holds now.
  const auto row = [&](const char16_t* path) {
    if (path[0] != u'-') return GetObject(path);
    // A query's row: the same stored object every time while nothing changes.
    com_ptr<IEnumWbemClassObject> e;
    EXPECT_EQ(qxq->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM QX_Disk WHERE Name = 'C:'"), kSemiSync, nullptr, e.put()),
              S_OK);
    auto rows = e ? Drain(e.get()) : std::vector<com_ptr<IWbemClassObject>>{};
    // Anything but exactly one row gives an empty pointer, which the assertion on mine and theirs
    // then catches.
    return rows.size() == 1 ? rows[0] : com_ptr<IWbemClassObject>();
  };
  // A type of 0 is enough for a property that exists; adding one to a class needs its type, as the
  // Extra case shows. The variant frees its string on return.
  const auto putString = [](IWbemClassObject* o, const char16_t* name, const char16_t* text, CIMTYPE type) {
    unique_variant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(text);
    return o->Put(name, 0, v.get(), type);
  };
  // With a null property the qualifier goes on the object itself, otherwise on that property. The
  // set is a separate COM object, but writing to it has to change the text of the object it came
  // from.
  const auto putQualifier = [](IWbemClassObject* o, const char16_t* property) {
    com_ptr<IWbemQualifierSet> q;
    const HRESULT hr = property ? o->GetPropertyQualifierSet(property, q.put()) : o->GetQualifierSet(q.put());
    if (FAILED(hr)) return hr;
    unique_variant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(u"changed");
    return q->Put(u"Description", v.get(), 0);
  };
  // change runs twice in each case, on the fetched object and later on its early clone. Both start
  // from the same text, so it must lead to the same result each time.
  struct Case {
    const char16_t* what;
    const char16_t* path;  // "-": the row of a query
    std::function<HRESULT(IWbemClassObject*)> change;
  } cases[] = {
      {u"a query row's property set", u"-", [&](IWbemClassObject* o) { return putString(o, u"Label", u"changed", 0); }},
      {u"a query row's property reset", u"-", [](IWbemClassObject* o) { return o->Delete(u"Label"); }},
      {u"an instance's property set", u"QX_Disk.Name=\"C:\"",
       [&](IWbemClassObject* o) { return putString(o, u"Label", u"changed", 0); }},
      {u"a class's property added", u"QX_Disk",
       [&](IWbemClassObject* o) { return putString(o, u"Extra", u"new", CIM_STRING); }},
      {u"a class's property deleted", u"QX_Disk", [](IWbemClassObject* o) { return o->Delete(u"Label"); }},
      {u"a class's qualifier", u"QX_Disk", [&](IWbemClassObject* o) { return putQualifier(o, nullptr); }},
      {u"a property's qualifier", u"QX_Disk", [&](IWbemClassObject* o) { return putQualifier(o, u"Label"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.what));
    com_ptr<IWbemClassObject> mine = row(c.path);
    // Fetched before the change, so that this copy could share state with mine if the service let
    // the two overlap.
    com_ptr<IWbemClassObject> theirs = row(c.path);
    ASSERT_TRUE(mine && theirs);
    const std::u16string before = textOf(mine.get());
    com_ptr<IWbemClassObject> earlyClone;
    ASSERT_EQ(mine->Clone(earlyClone.put()), S_OK);
    ASSERT_TRUE(SUCCEEDED(c.change(mine.get())));  // a reset says WBEM_S_RESET_TO_DEFAULT
    const std::u16string changed = textOf(mine.get());
    // Makes the comparisons below mean something: if the change had no effect, each of them would
    // hold anyway.
    EXPECT_NE(changed, before);
    EXPECT_EQ(textOf(theirs.get()), before);
    EXPECT_EQ(textOf(earlyClone.get()), before);
    EXPECT_EQ(textOf(row(c.path).get()), before);
    // A clone of the changed object has the change, and a second change stays in one of them.
    com_ptr<IWbemClassObject> lateClone;
    ASSERT_EQ(mine->Clone(lateClone.put()), S_OK);
    EXPECT_EQ(textOf(lateClone.get()), changed);
    // The clone made before the change now gets the same change by itself and must end with the
    // same text, while the other client's copy still has the old one.
    ASSERT_TRUE(SUCCEEDED(c.change(earlyClone.get())));
    EXPECT_EQ(textOf(earlyClone.get()), changed);
    EXPECT_EQ(textOf(theirs.get()), before);
  }
}

// The completion of an asynchronous call: its status and the object that came with it.
class CompletionSink final : public qxtesting::OwnedComObject<IWbemObjectSink> {
 public:
  // Rows are accepted and ignored; the tests look only at how the call ended.
  HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override { return WBEM_S_NO_ERROR; }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT hr, BSTR, IWbemClassObject* object) override {
    // SetStatus can also report progress, which must not be taken for the final result.
    if (flags == WBEM_STATUS_COMPLETE) {
      status = hr;
      // The sink is only lent the object during this call, so it is kept in a com_ptr for the test
      // to read afterwards.
      explanation = object;
    }
    return WBEM_S_NO_ERROR;
  }
  // Starting from a success code such as S_OK would make a query that did not complete look like
  // one that worked.
  HRESULT status = WBEM_S_PENDING;  // until it completes
  com_ptr<IWbemClassObject> explanation;
};

// A refused query completes with an __ExtendedStatus that says what went wrong and where, and
// names the class or property that was not found, so any client can show the position.
TEST_F(ServiceTest, ARefusedAsynchronousQueryIsExplainedWithItsPosition) {
  // Positions count characters from 0. In "SELECT * FORM QX_Disk", SELECT and its space take 0 to
  // 6 and the star and its space 7 and 8, so FORM stands at 9. A property is reported together
  // with its class, as in QX_Disk.Nope, and a plain syntax error names no parameter.
  struct Case {
    const char16_t* query;
    HRESULT code;
    const char16_t* description;  // a part of it
    const char16_t* parameter;
  } cases[] = {
      {u"SELECT * FORM QX_Disk", WBEM_E_INVALID_QUERY, u"at position 9 near 'FORM'", u""},
      {u"SELECT * FROM QX_Nope", WBEM_E_INVALID_CLASS, u"unknown class QX_Nope at position 14", u"QX_Nope"},
      {u"SELECT Nope FROM QX_Disk", WBEM_E_INVALID_QUERY, u"has no property Nope at position 7", u"QX_Disk.Nope"},
      {u"SELECT * FROM QX_Disk WHERE Nope = 1", WBEM_E_INVALID_QUERY, u"at position 28 near 'Nope'", u"QX_Disk.Nope"},
      {u"SELECT * FROM QX_Disk WHERE __THIS ISA 'QX_Gone'", WBEM_E_INVALID_CLASS, u"near 'QX_Gone'", u"QX_Gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.query));
    CompletionSink sink;
    // The call itself succeeds even for a refused query; the failure arrives only through the
    // sink. The status is read on the next line without waiting, so the test relies on completion
    // happening before the call returns.
    ASSERT_EQ(qxq->ExecQueryAsync(Bstr(u"WQL"), Bstr(c.query), 0, nullptr, &sink), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink.status, c.code);
    ASSERT_TRUE(sink.explanation);
    IWbemClassObject* status = sink.explanation.get();
    EXPECT_EQ(StringOf(status, u"__CLASS"), u"__ExtendedStatus");
    EXPECT_NE(StringOf(status, u"Description").find(c.description), std::u16string::npos) << ToUtf8(StringOf(status, u"Description"));
    EXPECT_EQ(StringOf(status, u"ParameterInfo"), c.parameter);
    EXPECT_EQ(StringOf(status, u"Operation"), u"ExecQuery");
    unique_variant code;
    ASSERT_EQ(status->Get(u"StatusCode", 0, code.put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(code->vt, VT_I4);
    // The status object repeats the code that the sink received, so a client holding only the
    // object still knows it.
    EXPECT_EQ(code->lVal, c.code);
  }
  CompletionSink good;
  ASSERT_EQ(qxq->ExecQueryAsync(Bstr(u"WQL"), Bstr(u"SELECT * FROM QX_Disk"), 0, nullptr, &good), WBEM_S_NO_ERROR);
  EXPECT_EQ(good.status, WBEM_S_NO_ERROR);
  EXPECT_FALSE(good.explanation);
}

TEST_F(ServiceTest, PutInstanceDeleteInstanceAndEnumerations) {
  com_ptr<IWbemClassObject> cls = GetObject(u"QX_Disk");
  ASSERT_TRUE(cls);
  com_ptr<IWbemClassObject> inst;
  ASSERT_EQ(cls->SpawnInstance(0, inst.put()), S_OK);
  unique_variant v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u"E:");
  ASSERT_EQ(inst->Put(u"Name", 0, v.get(), 0), S_OK);
  com_ptr<IWbemCallResult> result;
  // The call result carries the path of the instance just written, relative to the namespace.
  // Callers without interest in it pass null, as below.
  ASSERT_EQ(qxq->PutInstance(inst.get(), WBEM_FLAG_CREATE_ONLY, nullptr, result.put()), S_OK);
  BSTR path = nullptr;
  ASSERT_EQ(result->GetResultString(0, &path), S_OK);
  EXPECT_EQ(std::u16string(path), u"QX_Disk.Name=\"E:\"");
  SysFreeString(path);
  // The same object again: create-only now finds the key taken, while update-only needs exactly
  // that.
  EXPECT_EQ(qxq->PutInstance(inst.get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(qxq->PutInstance(inst.get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
  com_ptr<IWbemClassObject> stored = GetObject(u"QX_Disk.Name=\"E:\"");
  ASSERT_TRUE(stored);
  unique_variant free;
  ASSERT_EQ(stored->Get(u"Free", 0, free.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(free->vt, VT_I4);
  EXPECT_EQ(free->lVal, 5);  // the class default

  com_ptr<IEnumWbemClassObject> deep, shallow;
  ASSERT_EQ(qxq->CreateInstanceEnum(Bstr(u"QX_Disk"), kSemiSync, nullptr, deep.put()), S_OK);
  // Deep counts C:, D:, the new E: and the fast disk F:, which makes 4. Shallow drops F:, whose
  // class is a subclass, and gives 3.
  EXPECT_EQ(Drain(deep.get()).size(), 4u);
  ASSERT_EQ(qxq->CreateInstanceEnum(Bstr(u"QX_Disk"), WBEM_FLAG_SHALLOW | kSemiSync, nullptr, shallow.put()), S_OK);
  EXPECT_EQ(Drain(shallow.get()).size(), 3u);
  com_ptr<IEnumWbemClassObject> none;
  EXPECT_EQ(qxq->CreateInstanceEnum(Bstr(u"QX_Nope"), 0, nullptr, none.put()), WBEM_E_INVALID_CLASS);

  EXPECT_EQ(qxq->DeleteInstance(Bstr(u"QX_Disk.Name=\"E:\""), 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(qxq->DeleteInstance(Bstr(u"QX_Disk.Name=\"E:\""), 0, nullptr, nullptr), WBEM_E_NOT_FOUND);
  // Starts as success, so the expected code can only come from the lookup of the deleted instance.
  HRESULT hr = S_OK;
  GetObject(u"QX_Disk.Name=\"E:\"", &hr);
  EXPECT_EQ(hr, WBEM_E_NOT_FOUND);
  // A class object is not an instance.
  EXPECT_EQ(qxq->PutInstance(cls.get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(ServiceTest, BidirectionalEnumeratorsResetAndClone) {
  com_ptr<IEnumWbemClassObject> e;
  // Flags of 0 leave out forward-only, so the rows stay available after they have been read.
  ASSERT_EQ(qxq->CreateInstanceEnum(Bstr(u"QX_Disk"), 0, nullptr, e.put()), S_OK);
  EXPECT_EQ(Drain(e.get()).size(), 3u);
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Skip(WBEM_INFINITE, 1), S_OK);
  com_ptr<IEnumWbemClassObject> copy;
  // The clone starts where the original stands, past the skipped row, and moves by itself:
  // draining the copy leaves 2 of the 3 rows in the original as well.
  ASSERT_EQ(e->Clone(copy.put()), S_OK);
  EXPECT_EQ(Drain(copy.get()).size(), 2u);
  EXPECT_EQ(Drain(e.get()).size(), 2u);
}

TEST_F(ServiceTest, PutClassDefinesANewClass) {
  com_ptr<IWbemClassObject> empty;
  ASSERT_EQ(qxq->GetObject(nullptr, 0, nullptr, empty.put(), nullptr), S_OK);
  unique_variant name;
  name->vt = VT_BSTR;
  name->bstrVal = SysAllocString(u"QX_New");
  ASSERT_EQ(empty->Put(u"__CLASS", 0, name.get(), 0), S_OK);
  // A null value with a type declares the property without a default. It has to exist before its
  // qualifier set can be asked for.
  ASSERT_EQ(empty->Put(u"Id", 0, nullptr, CIM_STRING), S_OK);
  com_ptr<IWbemQualifierSet> quals;
  ASSERT_EQ(empty->GetPropertyQualifierSet(u"Id", quals.put()), S_OK);
  unique_variant yes;
  yes->vt = VT_BOOL;
  // The COM truth value is -1, not 1.
  yes->boolVal = VARIANT_TRUE;
  ASSERT_EQ(quals->Put(u"key", yes.get(), 0), S_OK);
  ASSERT_EQ(qxq->PutClass(empty.get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), S_OK);
  EXPECT_EQ(qxq->PutClass(empty.get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), WBEM_E_ALREADY_EXISTS);
  com_ptr<IWbemClassObject> cls = GetObject(u"QX_New");
  ASSERT_TRUE(cls);
  SAFEARRAY* keys = nullptr;
  ASSERT_EQ(cls->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &keys), S_OK);
  // The upper bound is an index, so 0 means exactly one key. Starting from -1, the bound of an
  // empty array, keeps a failed call from passing.
  LONG upper = -1;
  SafeArrayGetUBound(keys, 1, &upper);
  EXPECT_EQ(upper, 0);
  SafeArrayDestroy(keys);
  com_ptr<IEnumWbemClassObject> classes;
  // Without a superclass, shallow means the classes at the top. QX_New has no superclass and so
  // must be among them.
  ASSERT_EQ(qxq->CreateClassEnum(nullptr, WBEM_FLAG_SHALLOW, nullptr, classes.put()), S_OK);
  bool seen = false;
  for (auto& c : Drain(classes.get())) seen = seen || StringOf(c.get(), u"__CLASS") == u"QX_New";
  EXPECT_TRUE(seen);
  EXPECT_EQ(qxq->DeleteClass(Bstr(u"QX_New"), 0, nullptr, nullptr), S_OK);
  // System classes are protected, unlike the class just deleted.
  EXPECT_EQ(qxq->DeleteClass(Bstr(u"__EventFilter"), 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);
}

TEST_F(ServiceTest, ContextHoldsNamedValues) {
  com_ptr<IWbemContext> ctx;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext, ctx.put_void()), S_OK);
  unique_variant v;
  v->vt = VT_I4;
  v->lVal = 42;
  ASSERT_EQ(ctx->SetValue(u"Depth", 0, v.get()), S_OK);
  unique_variant got;
  // Stored as Depth and read as depth: value names are looked up without case.
  ASSERT_EQ(ctx->GetValue(u"depth", 0, got.put()), S_OK);
  EXPECT_EQ(got->lVal, 42);
  com_ptr<IWbemContext> copy;
  // Cloned before the value is deleted, so the copy has to keep it: the two share no values
  // afterwards.
  ASSERT_EQ(ctx->Clone(copy.put()), S_OK);
  ASSERT_EQ(ctx->DeleteValue(u"Depth", 0), S_OK);
  EXPECT_EQ(ctx->GetValue(u"Depth", 0, got.put()), WBEM_E_NOT_FOUND);
  EXPECT_EQ(copy->GetValue(u"Depth", 0, got.put()), S_OK);
  // Next walks the names from where BeginEnumeration puts it. The one name comes back in its
  // original spelling, and the end is a success code of its own rather than an error.
  ASSERT_EQ(copy->BeginEnumeration(0), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(copy->Next(0, &name, got.put()), S_OK);
  EXPECT_EQ(std::u16string(name), u"Depth");
  SysFreeString(name);
  EXPECT_EQ(copy->Next(0, &name, got.put()), WBEM_S_NO_MORE_DATA);
  com_ptr<IWbemQuery> query;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemQuery, query.put_void()), S_OK);
  // Parse is given no namespace to look the class up in, so only the syntax can decide the
  // outcome.
  EXPECT_EQ(query->Parse(u"WQL", u"SELECT * FROM X", 0), S_OK);
  EXPECT_EQ(query->Parse(u"WQL", u"SELECT FROM", 0), WBEM_E_INVALID_QUERY);
}

TEST_F(ServiceTest, NotificationQueriesNeedTheProviderDispatch) {
  com_ptr<IEnumWbemClassObject> e;
  // The flags are checked before anything else here: without the forward-only and
  // return-immediately flags the call is refused as a bad parameter. The second call has them and
  // gets as far as being reported as not supported.
  EXPECT_EQ(qxq->ExecNotificationQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM __InstanceModificationEvent WITHIN 1"), 0,
                                       nullptr, e.put()),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(qxq->ExecNotificationQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM __InstanceModificationEvent WITHIN 1"),
                                       kSemiSync, nullptr, e.put()),
            WBEM_E_NOT_SUPPORTED);
}

}  // namespace
}  // namespace wbem::testing
