// A base for the host's instance providers: every IWbemServices method answers
// WBEM_E_PROVIDER_NOT_CAPABLE except the ones a provider overrides.
#pragma once

#include <wbemcli.h>
#include <wbemprov.h>

namespace host {

// Lets a provider implement just the calls it serves: IWbemServices is purely abstract, so a class
// that left out one of its methods could not be instantiated. The refusals touch neither sinks nor
// out-parameters, which means that a refused asynchronous call gets its answer from the return
// value and no SetStatus follows. QueryInterface, AddRef and Release are not defined here, so the
// class stays abstract until a derived class such as InstanceProvider supplies them.
class ProviderServices : public IWbemServices {
 public:
// Expands to a complete method body, which is why the declarations below end without a semicolon
// and leave their parameters unnamed. It is undefined again after the last method, so the name
// does not spread into files that include this header.
#define QX_NOT_CAPABLE(...) \
  { return WBEM_E_PROVIDER_NOT_CAPABLE; }
  // `override` on each stub makes the compiler reject a signature that differs from the interface.
  // Without it a mismatch would quietly declare a new method and leave the interface's own one
  // pure. A provider that takes over a call has to repeat the same parameter list for the same
  // reason.
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
      QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject**) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                       IWbemClassObject**, IWbemCallResult**) override QX_NOT_CAPABLE()
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                            IWbemObjectSink*) override QX_NOT_CAPABLE()
#undef QX_NOT_CAPABLE
};

}  // namespace host
