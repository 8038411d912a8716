// The WMI headers in one include, as client and provider code usually takes them.
#pragma once

#include "wbemcli.h"
#include "wbemprov.h"
