// ExecWmiQuery and GetWmiObject against fakes of the locator, the services and the
// enumerator: the calls made, the rows kept, the failures hidden, the references returned.
#include "wmi/wmi_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wmi/tests/support/wbem_fakes.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::NotNull;
using ::testing::Return;
using ::testing::SetArgPointee;
using wmitest::MockEnumWbemClassObject;
using wmitest::MockWbemClassObject;
using wmitest::MockWbemLocator;
using wmitest::MockWbemServices;
using wmitest::ReturnObjects;
using wmitest::WideStrEq;

// Hands out a reference to `object` through an out-parameter, as COM does.
template <class T>
auto HandOut(T* object, HRESULT hr = S_OK) {
  // Fits a COM method whose out-parameter comes last, as in ConnectServer and ExecQuery: index
  // sizeof...(args) - 1 picks it. GetObject has one more parameter after its object, so its test
  // uses a lambda.
  return [object, hr](auto&&... args) -> HRESULT {
    auto out = std::get<sizeof...(args) - 1>(std::forward_as_tuple(args...));
    // This reference belongs to the code under test, which has to release it or ExpectAllReleased
    // fails.
    object->AddRef();
    *out = object;
    return hr;
  };
}

// Members are destroyed in reverse order, so the locator's registration ends before the mocks go
// away and the COM scope ends last. Keep mCom first and mRegistration last.
class ExecWmiQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(mCom.result())); }

  // The locator connects to mServices, whose ExecQuery returns mEnumerator.
  void ExpectConnectAndQuery(const WCHAR* pszNamespace, const WCHAR* pszSentQuery) {
    // The credentials, locale, authority and context are expected null. WillOnce also makes a
    // second connection fail the test.
    EXPECT_CALL(mLocator, ConnectServer(WideStrEq(pszNamespace), IsNull(), IsNull(), IsNull(), 0, IsNull(),
                                        IsNull(), NotNull()))
        .WillOnce(HandOut<IWbemServices>(&mServices));
    // The literal 48 equals WMI_QUERY_FLAGS, so a change of that constant makes this expectation
    // fail.
    EXPECT_CALL(mServices, ExecQuery(WideStrEq(TEXT("WQL")), WideStrEq(pszSentQuery), 48, IsNull(), NotNull()))
        .WillOnce(HandOut<IEnumWbemClassObject>(&mEnumerator));
  }

  // Call this after clearing the result list or object: a reference still held there counts too
  // and would show as 1 instead of 0.
  void ExpectAllReleased() {
    EXPECT_EQ(mLocator.ExtraRefs(), 0);
    EXPECT_EQ(mServices.ExtraRefs(), 0);
    EXPECT_EQ(mEnumerator.ExtraRefs(), 0);
    for (auto& row : mRows) EXPECT_EQ(row.ExtraRefs(), 0);
  }

  // Borrowed pointers to mRows[first] up to mRows[first + count - 1], with no reference added
  // here; first + count must not exceed 30.
  std::vector<IWbemClassObject*> Rows(size_t first, size_t count) {
    std::vector<IWbemClassObject*> rows;
    for (size_t i = first; i < first + count; ++i) rows.push_back(&mRows[i]);
    return rows;
  }

  wmitest::ScopedComInit mCom;
  NiceMock<MockWbemLocator> mLocator;
  NiceMock<MockWbemServices> mServices;
  NiceMock<MockEnumWbemClassObject> mEnumerator;
  NiceMock<MockWbemClassObject> mRows[30];
  wmitest::ScopedFakeLocator mRegistration{&mLocator};
};

// Batches of 10, 10 and 5 give 25 rows. The rows that come with WBEM_S_FALSE are kept, and that
// status ends the loop but is returned as WBEM_S_NO_ERROR.
TEST_F(ExecWmiQueryTest, CollectsBatchesOfTenInOrderUntilFalse) {
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root\\QXQ"), TEXT("SELECT * FROM FOO"));
  {
    InSequence order;
    EXPECT_CALL(mEnumerator, Next(30000, 10, NotNull(), NotNull()))
        .WillOnce(ReturnObjects(Rows(0, 10), WBEM_S_NO_ERROR))
        .WillOnce(ReturnObjects(Rows(10, 10), WBEM_S_NO_ERROR))
        .WillOnce(ReturnObjects(Rows(20, 5), WBEM_S_FALSE));
  }
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root\\QXQ"), query.data(), results), WBEM_S_NO_ERROR);
  ASSERT_EQ(results.size(), 25u);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), &mRows[i]) << i;
  EXPECT_EQ(mRows[0].ExtraRefs(), 1);  // the list's own reference
  results.clear();
  ExpectAllReleased();
}

// The caller's own buffer is rewritten, so query must afterwards equal the text that was sent.
// Even inside the quotes c: becomes C:, while é, outside a to z, stays as it is.
TEST_F(ExecWmiQueryTest, UpperCasesOnlyAsciiLettersOfTheCallersQuery) {
  CWideString query = TEXT("select * from Win32_PerfFormattedData_PerfDisk_LogicalDisk where Name = 'c:\\\\é'");
  const WCHAR* expected = TEXT("SELECT * FROM WIN32_PERFFORMATTEDDATA_PERFDISK_LOGICALDISK WHERE NAME = 'C:\\\\é'");
  ExpectConnectAndQuery(TEXT("root\\CIMv2"), expected);
  EXPECT_CALL(mEnumerator, Next(_, _, _, _)).WillOnce(ReturnObjects({}, WBEM_S_FALSE));
  CWmiObjectList results;
  ExecWmiQuery(TEXT("root\\CIMv2"), query.data(), results);
  EXPECT_EQ(query, expected);
}

// Row 29 plays the result of an earlier query. Its count of 0 at the end shows that the list gave
// up its reference, and the new row replaces it rather than following it.
TEST_F(ExecWmiQueryTest, EmptiesTheListFirst) {
  CWmiObjectList results{com_ptr<IWbemClassObject>(&mRows[29])};
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root"), TEXT("SELECT * FROM FOO"));
  EXPECT_CALL(mEnumerator, Next(_, _, _, _)).WillOnce(ReturnObjects(Rows(0, 1), WBEM_S_FALSE));
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get(), &mRows[0]);
  EXPECT_EQ(mRows[29].ExtraRefs(), 0);
}

// A time-out ends the query but is passed on, so the caller can tell that the list may be
// incomplete: 10 rows plus the 3 that came with the time-out make 13.
TEST_F(ExecWmiQueryTest, TimeOutShowsAndKeepsTheRowsReturnedWithIt) {
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root"), TEXT("SELECT * FROM FOO"));
  EXPECT_CALL(mEnumerator, Next(_, _, _, _))
      .WillOnce(ReturnObjects(Rows(0, 10), WBEM_S_NO_ERROR))
      .WillOnce(ReturnObjects(Rows(10, 3), WBEM_S_TIMEDOUT));
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_TIMEDOUT);
  EXPECT_EQ(results.size(), 13u);
}

// The provider's error is hidden: the 10 rows of the first batch stay and the caller gets
// WBEM_S_NO_ERROR, which therefore does not prove that the list is complete.
TEST_F(ExecWmiQueryTest, FailingNextEndsTheEnumerationKeepingEarlierRows) {
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root"), TEXT("SELECT * FROM FOO"));
  EXPECT_CALL(mEnumerator, Next(_, _, _, _))
      .WillOnce(ReturnObjects(Rows(0, 10), WBEM_S_NO_ERROR))
      .WillOnce(ReturnObjects({}, WBEM_E_PROVIDER_FAILURE));
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  EXPECT_EQ(results.size(), 10u);
  results.clear();
  ExpectAllReleased();
}

// WBEM_S_PARTIAL_RESULTS passes SUCCEEDED but is not a status whose rows are kept. Its 2 rows are
// dropped and the loop goes on, since row 2 from the next batch is collected.
TEST_F(ExecWmiQueryTest, ObjectsOfAnotherSuccessCodeAreReleasedNotCollected) {
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root"), TEXT("SELECT * FROM FOO"));
  EXPECT_CALL(mEnumerator, Next(_, _, _, _))
      .WillOnce(ReturnObjects(Rows(0, 2), WBEM_S_PARTIAL_RESULTS))
      .WillOnce(ReturnObjects(Rows(2, 1), WBEM_S_FALSE));
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get(), &mRows[2]);
  // Rows 0 and 1 were handed over with a reference each, which must be released although they
  // never reach the list.
  EXPECT_EQ(mRows[0].ExtraRefs(), 0);
  EXPECT_EQ(mRows[1].ExtraRefs(), 0);
}

// A success without objects has to end the loop. The two WillOnce actions allow exactly two calls
// of Next, so a third is a failure.
TEST_F(ExecWmiQueryTest, EnumeratorThatNeverEndsNorDeliversDoesNotHang) {
  CWideString query = TEXT("SELECT * FROM Foo");
  ExpectConnectAndQuery(TEXT("root"), TEXT("SELECT * FROM FOO"));
  EXPECT_CALL(mEnumerator, Next(_, _, _, _))
      .WillOnce(ReturnObjects(Rows(0, 10), WBEM_S_NO_ERROR))
      .WillOnce(ReturnObjects({}, WBEM_S_NO_ERROR));
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  EXPECT_EQ(results.size(), 10u);
}

// Each way the connection or the query can fail leaves no rows and no error.
struct HiddenFailure {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  HRESULT connectResult;
  // Whether a services pointer is written, independently of connectResult.
  bool connectHandsOut;
  // The query fields take effect only if the connection gives S_OK and a pointer.
  HRESULT queryResult;
  bool queryHandsOut;
};

class ExecWmiQueryFailureTest : public ExecWmiQueryTest, public ::testing::WithParamInterface<HiddenFailure> {};

TEST_P(ExecWmiQueryFailureTest, GivesNoRowsAndNoError) {
  const HiddenFailure& c = GetParam();
  EXPECT_CALL(mLocator, ConnectServer(_, _, _, _, _, _, _, NotNull()))
      .WillOnce([&](auto, auto, auto, auto, auto, auto, auto, IWbemServices** out) -> HRESULT {
        *out = nullptr;
        // The pointer does not depend on the result, so a case can pair S_FALSE with real
        // services, which must then be released unused.
        if (c.connectHandsOut) {
          mServices.AddRef();
          *out = &mServices;
        }
        return c.connectResult;
      });
  // The query may be sent only after exactly S_OK and a non-null pointer; testing with SUCCEEDED
  // alone would let S_FALSE through.
  bool connected = c.connectResult == S_OK && c.connectHandsOut;
  EXPECT_CALL(mServices, ExecQuery(_, _, _, _, NotNull()))
      .Times(connected ? 1 : 0)
      .WillRepeatedly([&](auto, auto, auto, auto, IEnumWbemClassObject** out) -> HRESULT {
        *out = nullptr;
        if (c.queryHandsOut) {
          mEnumerator.AddRef();
          *out = &mEnumerator;
        }
        return c.queryResult;
      });
  // Holds even for QueryNotExactlyOk, which hands out an enumerator along with WBEM_S_FALSE.
  EXPECT_CALL(mEnumerator, Next(_, _, _, _)).Times(0);
  CWideString query = TEXT("SELECT * FROM Foo");
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  EXPECT_TRUE(results.empty());
  ExpectAllReleased();
}

// The first three cases stop at the connection. Their query half would succeed, so only the check
// of the connection keeps ExecQuery from being called. The last four connect and then fail at the
// query.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecWmiQueryFailureTest,
    ::testing::Values(HiddenFailure{"NoSuchNamespace", WBEM_E_INVALID_NAMESPACE, false, S_OK, true},
                      HiddenFailure{"ConnectSucceedsWithoutServices", S_OK, false, S_OK, true},
                      HiddenFailure{"ConnectNotExactlyOk", S_FALSE, true, S_OK, true},
                      HiddenFailure{"QueryRejected", S_OK, true, WBEM_E_INVALID_QUERY, false},
                      HiddenFailure{"QueryOfUnknownClass", S_OK, true, WBEM_E_INVALID_CLASS, false},
                      HiddenFailure{"QuerySucceedsWithoutEnumerator", S_OK, true, S_OK, false},
                      HiddenFailure{"QueryNotExactlyOk", S_OK, true, WBEM_S_FALSE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs without the fixture, so no fake locator is registered. Failing to obtain a locator is
// hidden just like a failed connection.
TEST(ExecWmiQueryNoLocator, GivesNoRowsAndNoError) {
  wmitest::ScopedComInit com;
  CWideString query = TEXT("SELECT * FROM Foo");
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), query.data(), results), WBEM_S_NO_ERROR);
  EXPECT_TRUE(results.empty());
}

// Null arguments are reported to the caller, unlike failures of the connection or the query.
TEST(ExecWmiQueryArguments, NullNamespaceOrQueryIsInvalid) {
  wmitest::ScopedComInit com;
  CWideString query = TEXT("SELECT * FROM Foo");
  CWmiObjectList results;
  EXPECT_EQ(ExecWmiQuery(nullptr, query.data(), results), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(ExecWmiQuery(TEXT("root"), nullptr, results), WBEM_E_INVALID_PARAMETER);
}

// Reuses the mocks, but each test sets its own expectations because GetObject takes the place of
// ExecQuery and the enumerator.
class GetWmiObjectTest : public ExecWmiQueryTest {};

TEST_F(GetWmiObjectTest, FetchesTheObjectByPath) {
  EXPECT_CALL(mLocator, ConnectServer(WideStrEq(TEXT("root\\QXQ")), IsNull(), IsNull(), IsNull(), 0, IsNull(),
                                      IsNull(), NotNull()))
      .WillOnce(HandOut<IWbemServices>(&mServices));
  // The path must arrive unchanged, without the upper-casing that a query gets.
  EXPECT_CALL(mServices, GetObject(WideStrEq(TEXT("QX_Thing.Name=\"a\"")), 0, IsNull(), NotNull(), IsNull()))
      .WillOnce([&](auto, auto, auto, IWbemClassObject** out, auto) -> HRESULT {
        mRows[0].AddRef();
        *out = &mRows[0];
        return WBEM_S_NO_ERROR;
      });
  com_ptr<IWbemClassObject> object;
  EXPECT_EQ(GetWmiObject(TEXT("root\\QXQ"), TEXT("QX_Thing.Name=\"a\""), object), WBEM_S_NO_ERROR);
  EXPECT_EQ(object.get(), &mRows[0]);
  // Drops the test's own reference so that the counts can return to 0.
  object = nullptr;
  ExpectAllReleased();
}

// Unlike ExecWmiQuery, this call passes failures on: WBEM_E_NOT_FOUND comes back as it is and
// object stays empty. The services obtained before must still be released.
TEST_F(GetWmiObjectTest, ReturnsTheResultOfGetObject) {
  EXPECT_CALL(mLocator, ConnectServer(_, _, _, _, _, _, _, _)).WillOnce(HandOut<IWbemServices>(&mServices));
  EXPECT_CALL(mServices, GetObject(_, _, _, _, _)).WillOnce(Return(WBEM_E_NOT_FOUND));
  com_ptr<IWbemClassObject> object;
  EXPECT_EQ(GetWmiObject(TEXT("root"), TEXT("QX_Thing.Name=\"zz\""), object), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(object);
  ExpectAllReleased();
}

// The connection's own code comes back, and GetObject is not called because there are no services
// to call it on.
TEST_F(GetWmiObjectTest, ReturnsTheConnectionFailure) {
  EXPECT_CALL(mLocator, ConnectServer(_, _, _, _, _, _, _, _)).WillOnce(Return(WBEM_E_INVALID_NAMESPACE));
  EXPECT_CALL(mServices, GetObject(_, _, _, _, _)).Times(0);
  com_ptr<IWbemClassObject> object;
  EXPECT_EQ(GetWmiObject(TEXT("root\\nowhere"), TEXT("X"), object), WBEM_E_INVALID_NAMESPACE);
  ExpectAllReleased();
}

// The missing locator that ExecWmiQuery hides is a failure here. Only FAILED is checked, so the
// test ties callers to no particular code.
TEST(GetWmiObjectNoLocator, ReturnsTheActivationFailure) {
  wmitest::ScopedComInit com;
  com_ptr<IWbemClassObject> object;
  HRESULT hr = GetWmiObject(TEXT("root"), TEXT("X"), object);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(object);
}

}  // namespace
