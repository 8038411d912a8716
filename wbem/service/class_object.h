// The COM face of an Object: IWbemClassObject (and the qualifier sets it hands out). Each
// COM object owns its own copy, so what a client changes never reaches the repository or
// another client until it is stored (PutInstance, PutClass).
#pragma once

#include <wbemcli.h>

#include "wbem/object/object.h"

namespace wbem {

// A new IWbemClassObject holding a copy of `object`; *out gets one reference.
HRESULT MakeClassObject(const ObjectPtr& object, IWbemClassObject** out);
HRESULT MakeClassObject(Object object, IWbemClassObject** out);

// A snapshot of what one of our class objects holds now; null for a null pointer or an
// object of another implementation.
ObjectPtr ObjectOf(IWbemClassObject* object);

}  // namespace wbem
