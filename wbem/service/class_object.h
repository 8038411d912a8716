// The COM face of an Object: IWbemClassObject (and the qualifier sets it hands out). Each
// COM object behaves as its own copy, so what a client changes never reaches the repository
// or another client until it is stored (PutInstance, PutClass): it shares the immutable
// object it was made from until its first change.
#pragma once

#include <wbemcli.h>

#include "wbem/object/object.h"

namespace wbem {

// A new IWbemClassObject over `object` (as its own copy); *out gets one reference.
HRESULT MakeClassObject(const ObjectPtr& object, IWbemClassObject** out);
HRESULT MakeClassObject(Object object, IWbemClassObject** out);

// A snapshot of what one of our class objects holds now; null for a null pointer or an
// object of another implementation.
ObjectPtr ObjectOf(IWbemClassObject* object);

}  // namespace wbem
