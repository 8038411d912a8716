// Enumerators over an ObjectQueue: WBEM_S_TIMEDOUT when the time runs out, waiting with
// WBEM_INFINITE for a producer, the end and a producer's failure; the queue sink; and
// notification queries through a provider dispatch, unsubscribed when released.
#include "wbem/service/enumerator.h"

#include <thread>

#include <gtest/gtest.h>

#include "holders.h"
#include "support/service_fixture.h"
#include "wbem/object/names.h"
#include "wbem/service/class_object.h"

namespace wbem {
namespace {

// Each call resolves its own QX_Item class with the one property Name, so the tests get an object
// without any repository or provider. The result of put is ignored, so a failed write would only
// show up where a test reads Name back.
ObjectPtr Item(const std::u16string& name) {
  ClassDecl decl;
  decl.name = u"QX_Item";
  decl.properties.push_back(PropertyDecl{u"Name", CIM_STRING, Value::Null(), {}, {}});
  auto cls = ClassDef::Resolve(decl, nullptr, u"root\\default");
  Object o = Object::MakeInstance(*cls);
  (void)o.put(u"Name", Value::String(name));
  return Share(std::move(o));
}

// Keeps the code and the count together, because a timed-out call can still hand over objects.
struct NextResult {
  HRESULT hr;
  ULONG n;
};

// Runs one Next call and keeps only its code and count. n starts at 0, so a call that fails before
// writing it leaves nothing to release.
NextResult Next(IEnumWbemClassObject* e, LONG timeout, ULONG count) {
  std::vector<IWbemClassObject*> objs(count, nullptr);
  ULONG n = 0;
  const HRESULT hr = e->Next(timeout, count, objs.data(), &n);
  // The caller owns one reference to each object that Next returned and has to give it back.
  for (ULONG i = 0; i < n; ++i) objs[i]->Release();
  return {hr, n};
}

TEST(EnumeratorTest, TimeOutsTheEndAndFailures) {
  auto queue = std::make_shared<ObjectQueue>();
  com_ptr<IEnumWbemClassObject> e;
  ASSERT_EQ(MakeEnumerator(queue, {}, e.put()), S_OK);
  // Nothing yet: no wait, then a short wait, both time out with what there is.
  NextResult r = Next(e.get(), WBEM_NO_WAIT, 5);
  EXPECT_EQ(r.hr, WBEM_S_TIMEDOUT);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(queue->push(Item(u"a")));
  // One object is there but 5 were asked for, so the call runs out its 20 ms and still hands over
  // that one.
  r = Next(e.get(), 20, 5);
  EXPECT_EQ(r.hr, WBEM_S_TIMEDOUT);
  EXPECT_EQ(r.n, 1u);
  // A waiting reader gets a full batch when the producer delivers it.
  NextResult waited{};
  // The thread may reach Next before or after the push below. Either order gives 2 objects, since
  // an infinite wait lasts until the batch is full or the queue ends. waited is read only after
  // the join.
  std::thread reader([&] { waited = Next(e.get(), WBEM_INFINITE, 2); });
  ASSERT_TRUE(queue->push_all({Item(u"b"), Item(u"c")}));
  reader.join();
  EXPECT_EQ(waited.hr, WBEM_S_NO_ERROR);
  EXPECT_EQ(waited.n, 2u);
  // A failure ends it after the objects before it.
  ASSERT_TRUE(queue->push(Item(u"d")));
  queue->finish(WBEM_E_PROVIDER_FAILURE);
  r = Next(e.get(), WBEM_INFINITE, 5);
  // The queue has already ended, so even an infinite wait returns at once. The one remaining
  // object comes with WBEM_S_TIMEDOUT, and the failure code is kept for the next call, which has
  // no objects to report.
  EXPECT_EQ(r.hr, WBEM_S_TIMEDOUT);
  EXPECT_EQ(r.n, 1u);
  r = Next(e.get(), WBEM_INFINITE, 5);
  EXPECT_EQ(r.hr, WBEM_E_PROVIDER_FAILURE);
  EXPECT_EQ(r.n, 0u);
  // WBEM_INFINITE is -1, the one negative timeout with a meaning; -2 is refused rather than taken
  // as a wait.
  EXPECT_EQ(Next(e.get(), -2, 1).hr, WBEM_E_INVALID_PARAMETER);
  ULONG n = 7;
  EXPECT_EQ(e->Next(0, 1, nullptr, &n), WBEM_E_INVALID_PARAMETER);
}

TEST(EnumeratorTest, ReleasingTheEnumeratorStopsTheProducer) {
  auto queue = std::make_shared<ObjectQueue>();
  bool closed = false;
  com_ptr<IEnumWbemClassObject> e;
  EnumeratorOptions options;
  // The callback writes to a local by reference, so closed is declared before e and outlives it.
  options.on_close = [&] { closed = true; };
  ASSERT_EQ(MakeEnumerator(queue, std::move(options), e.put()), S_OK);
  com_ptr<IWbemObjectSink> sink;
  ASSERT_EQ(MakeQueueSink(queue, sink.put()), S_OK);
  com_ptr<IWbemClassObject> obj;
  ASSERT_EQ(MakeClassObject(Item(u"x"), obj.put()), S_OK);
  IWbemClassObject* one = obj.get();
  EXPECT_EQ(sink->Indicate(1, &one), S_OK);
  EXPECT_EQ(Next(e.get(), WBEM_INFINITE, 1).n, 1u);
  // Drops the last reference. The next line checks closed without waiting, so on_close has to run
  // inside this release and not later on another thread.
  e = nullptr;
  EXPECT_TRUE(closed);
  // The sink outlives the enumerator, and this code is how a producer still holding it learns that
  // nobody reads the queue any more.
  EXPECT_EQ(sink->Indicate(1, &one), WBEM_E_CALL_CANCELLED);
}

// A dispatch that serves no instances and answers every subscription with events pushed by
// the test.
class FakeDispatch : public ProviderDispatch {
 public:
  bool serves_instances(const CallContext&, const ClassDef&) override { return false; }
  HRESULT enumerate(const CallContext&, const ClassDef&, bool, const std::function<bool(ObjectPtr)>&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT get_instance(const CallContext&, const ClassDef&, const ObjectPath&, ObjectPtr&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT put_instance(const CallContext&, const ClassDef&, const Object&) override { return WBEM_E_PROVIDER_NOT_CAPABLE; }
  HRESULT delete_instance(const CallContext&, const ClassDef&, const ObjectPath&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  // A query containing "Bad" is refused before an id is given out or the sink is kept, so a
  // refusal leaves no trace in the maps. Other queries are not parsed. The first id is 1, as next
  // is raised before use.
  HRESULT subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink, uint64_t& id) override {
    if (query.find(u"Bad") != std::u16string_view::npos) return WBEM_E_INVALID_CLASS;
    std::lock_guard guard(mutex);
    id = ++next;
    sinks[id] = com_ptr<IWbemObjectSink>(sink);
    namespaces[id] = call.ns;
    return WBEM_S_NO_ERROR;
  }
  // Takes the sink out under the lock but calls SetStatus after letting it go, so a sink that
  // calls back into the dispatch cannot deadlock on the mutex. For an unknown id, sinks[id] makes
  // an empty entry that erase removes again, and no status is sent.
  void unsubscribe(uint64_t id) override {
    com_ptr<IWbemObjectSink> sink;
    {
      std::lock_guard guard(mutex);
      sink = sinks[id];
      sinks.erase(id);
    }
    if (sink) sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
  }
  // Plays the provider: wraps the event and indicates it to the subscriber's sink outside the
  // lock. The id must belong to a live subscription.
  HRESULT fire(uint64_t id, const ObjectPtr& event) {
    com_ptr<IWbemObjectSink> sink;
    {
      std::lock_guard guard(mutex);
      sink = sinks[id];
    }
    com_ptr<IWbemClassObject> obj;
    if (HRESULT hr = MakeClassObject(event, obj.put()); FAILED(hr)) return hr;
    IWbemClassObject* one = obj.get();
    return sink->Indicate(1, &one);
  }
  std::mutex mutex;
  uint64_t next = 0;
  std::map<uint64_t, com_ptr<IWbemObjectSink>> sinks;
  std::map<uint64_t, std::u16string> namespaces;
};

using NotificationTest = testing::ServiceTest;

TEST_F(NotificationTest, EventsReachTheSemiSynchronousEnumerator) {
  auto dispatch = std::make_shared<FakeDispatch>();
  running->service().set_dispatch(dispatch);
  // WMI requires both flags for a notification query made through this call.
  constexpr LONG kFlags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;
  com_ptr<IEnumWbemClassObject> e;
  // The refusal comes back from the call itself, not from a later Next.
  EXPECT_EQ(qxq->ExecNotificationQuery(testing::Bstr(u"WQL"), testing::Bstr(u"SELECT * FROM Bad"), kFlags, nullptr, e.put()),
            WBEM_E_INVALID_CLASS);
  ASSERT_EQ(qxq->ExecNotificationQuery(testing::Bstr(u"WQL"), testing::Bstr(u"SELECT * FROM QX_Alert"), kFlags, nullptr,
                                       e.put()),
            S_OK);
  ASSERT_EQ(dispatch->sinks.size(), 1u);
  const uint64_t id = dispatch->sinks.begin()->first;
  EXPECT_EQ(dispatch->namespaces[id], u"root\\QXQ");
  EXPECT_EQ(Next(e.get(), 10, 1).hr, WBEM_S_TIMEDOUT);
  ASSERT_EQ(dispatch->fire(id, Item(u"first")), S_OK);
  ASSERT_EQ(dispatch->fire(id, Item(u"second")), S_OK);
  IWbemClassObject* objs[2] = {};
  ULONG n = 0;
  // Calls the interface directly, because the Next helper releases the objects before their names
  // could be read. Asking for 2 also checks that the events keep their order.
  ASSERT_EQ(e->Next(WBEM_INFINITE, 2, objs, &n), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(StringOf(objs[0], u"Name"), u"first");
  EXPECT_EQ(StringOf(objs[1], u"Name"), u"second");
  objs[0]->Release();
  objs[1]->Release();
  e = nullptr;  // unsubscribes
  EXPECT_TRUE(dispatch->sinks.empty());
}

TEST_F(NotificationTest, AsynchronousSubscriptionsEndWithCancelAsyncCall) {
  auto dispatch = std::make_shared<FakeDispatch>();
  running->service().set_dispatch(dispatch);
  auto queue = std::make_shared<ObjectQueue>();
  com_ptr<IWbemObjectSink> sink;
  ASSERT_EQ(MakeQueueSink(queue, sink.put()), S_OK);
  ASSERT_EQ(qxq->ExecNotificationQueryAsync(testing::Bstr(u"WQL"), testing::Bstr(u"SELECT * FROM QX_Alert"), 0, nullptr,
                                            sink.get()),
            S_OK);
  ASSERT_EQ(dispatch->sinks.size(), 1u);
  // The sink pointer is the only handle to the subscription. By the time this returns, the
  // dispatch has dropped its sink and the queue is finished, as the next two checks read both
  // without waiting.
  ASSERT_EQ(qxq->CancelAsyncCall(sink.get()), S_OK);
  EXPECT_TRUE(dispatch->sinks.empty());
  EXPECT_TRUE(queue->finished());
  // The first cancel removed the subscription, so the same sink is now unknown.
  EXPECT_EQ(qxq->CancelAsyncCall(sink.get()), WBEM_E_NOT_FOUND);
}

}  // namespace
}  // namespace wbem
