// The WMI query parser. Declared with the other WMI interfaces in wbemcli.h.
#pragma once

#include "wbemcli.h"
