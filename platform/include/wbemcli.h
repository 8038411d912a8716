// WMI client interfaces: locator, services, class objects, enumerators, sinks, contexts and
// the query parser, with their documented IIDs, CLSIDs, flags, CIM types and status codes.
// Methods are declared in their documented (vtable) order. "long" in the documented
// signatures is LONG here: 32-bit on every platform.
#pragma once

#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"

// ---------------------------------------------------------------------------------------
// Status codes (WBEMSTATUS). Failures are negative HRESULTs of facility ITF.

typedef enum tag_WBEMSTATUS : LONG {
  // Three names share the value 0, so a switch may use only one of them as a case label.
  WBEM_NO_ERROR = 0,
  WBEM_S_NO_ERROR = 0,
  WBEM_S_SAME = 0,
  // A success code despite its name: SUCCEEDED(WBEM_S_FALSE) is true. Code that needs a definite
  // yes must compare with WBEM_S_NO_ERROR.
  WBEM_S_FALSE = 1,
  WBEM_S_ALREADY_EXISTS = 0x40001,
  WBEM_S_RESET_TO_DEFAULT = 0x40002,
  WBEM_S_DIFFERENT = 0x40003,
  // Positive, so SUCCEEDED accepts it; WBEM_E_TIMED_OUT (0x80041069) is the separate failure code.
  // A loop that checks only FAILED treats this timeout as a delivered result.
  WBEM_S_TIMEDOUT = 0x40004,
  WBEM_S_NO_MORE_DATA = 0x40005,
  WBEM_S_OPERATION_CANCELLED = 0x40006,
  WBEM_S_PENDING = 0x40007,
  WBEM_S_DUPLICATE_OBJECTS = 0x40008,
  WBEM_S_ACCESS_DENIED = 0x40009,
  // The values are hexadecimal and have gaps: 0x40009 is followed by 0x40010, not 0x4000A.
  WBEM_S_PARTIAL_RESULTS = 0x40010,
  WBEM_S_SOURCE_NOT_AVAILABLE = 0x40017,

  // The cast is required: 0x80041001 is an unsigned literal too big for LONG, and an enum with a
  // fixed underlying type rejects a narrowing initializer. The result is -2147217407, whose top
  // bit marks failure; the facility field is 4 and the code 0x1001.
  WBEM_E_FAILED = (LONG)0x80041001,
  WBEM_E_NOT_FOUND = (LONG)0x80041002,
  WBEM_E_ACCESS_DENIED = (LONG)0x80041003,
  WBEM_E_PROVIDER_FAILURE = (LONG)0x80041004,
  WBEM_E_TYPE_MISMATCH = (LONG)0x80041005,
  WBEM_E_OUT_OF_MEMORY = (LONG)0x80041006,
  WBEM_E_INVALID_CONTEXT = (LONG)0x80041007,
  WBEM_E_INVALID_PARAMETER = (LONG)0x80041008,
  WBEM_E_NOT_AVAILABLE = (LONG)0x80041009,
  WBEM_E_CRITICAL_ERROR = (LONG)0x8004100A,
  WBEM_E_INVALID_STREAM = (LONG)0x8004100B,
  WBEM_E_NOT_SUPPORTED = (LONG)0x8004100C,
  WBEM_E_INVALID_SUPERCLASS = (LONG)0x8004100D,
  WBEM_E_INVALID_NAMESPACE = (LONG)0x8004100E,
  WBEM_E_INVALID_OBJECT = (LONG)0x8004100F,
  WBEM_E_INVALID_CLASS = (LONG)0x80041010,
  WBEM_E_PROVIDER_NOT_FOUND = (LONG)0x80041011,
  WBEM_E_INVALID_PROVIDER_REGISTRATION = (LONG)0x80041012,
  WBEM_E_PROVIDER_LOAD_FAILURE = (LONG)0x80041013,
  WBEM_E_INITIALIZATION_FAILURE = (LONG)0x80041014,
  WBEM_E_TRANSPORT_FAILURE = (LONG)0x80041015,
  WBEM_E_INVALID_OPERATION = (LONG)0x80041016,
  WBEM_E_INVALID_QUERY = (LONG)0x80041017,
  WBEM_E_INVALID_QUERY_TYPE = (LONG)0x80041018,
  WBEM_E_ALREADY_EXISTS = (LONG)0x80041019,
  WBEM_E_OVERRIDE_NOT_ALLOWED = (LONG)0x8004101A,
  WBEM_E_PROPAGATED_QUALIFIER = (LONG)0x8004101B,
  WBEM_E_PROPAGATED_PROPERTY = (LONG)0x8004101C,
  WBEM_E_UNEXPECTED = (LONG)0x8004101D,
  WBEM_E_ILLEGAL_OPERATION = (LONG)0x8004101E,
  WBEM_E_CANNOT_BE_KEY = (LONG)0x8004101F,
  WBEM_E_INCOMPLETE_CLASS = (LONG)0x80041020,
  WBEM_E_INVALID_SYNTAX = (LONG)0x80041021,
  WBEM_E_NONDECORATED_OBJECT = (LONG)0x80041022,
  WBEM_E_READ_ONLY = (LONG)0x80041023,
  WBEM_E_PROVIDER_NOT_CAPABLE = (LONG)0x80041024,
  WBEM_E_CLASS_HAS_CHILDREN = (LONG)0x80041025,
  WBEM_E_CLASS_HAS_INSTANCES = (LONG)0x80041026,
  WBEM_E_QUERY_NOT_IMPLEMENTED = (LONG)0x80041027,
  WBEM_E_ILLEGAL_NULL = (LONG)0x80041028,
  WBEM_E_INVALID_QUALIFIER_TYPE = (LONG)0x80041029,
  WBEM_E_INVALID_PROPERTY_TYPE = (LONG)0x8004102A,
  WBEM_E_VALUE_OUT_OF_RANGE = (LONG)0x8004102B,
  WBEM_E_CANNOT_BE_SINGLETON = (LONG)0x8004102C,
  WBEM_E_INVALID_CIM_TYPE = (LONG)0x8004102D,
  WBEM_E_INVALID_METHOD = (LONG)0x8004102E,
  WBEM_E_INVALID_METHOD_PARAMETERS = (LONG)0x8004102F,
  WBEM_E_SYSTEM_PROPERTY = (LONG)0x80041030,
  WBEM_E_INVALID_PROPERTY = (LONG)0x80041031,
  WBEM_E_CALL_CANCELLED = (LONG)0x80041032,
  WBEM_E_SHUTTING_DOWN = (LONG)0x80041033,
  WBEM_E_PROPAGATED_METHOD = (LONG)0x80041034,
  WBEM_E_UNSUPPORTED_PARAMETER = (LONG)0x80041035,
  WBEM_E_MISSING_PARAMETER_ID = (LONG)0x80041036,
  WBEM_E_INVALID_PARAMETER_ID = (LONG)0x80041037,
  WBEM_E_NONCONSECUTIVE_PARAMETER_IDS = (LONG)0x80041038,
  WBEM_E_PARAMETER_ID_ON_RETVAL = (LONG)0x80041039,
  WBEM_E_INVALID_OBJECT_PATH = (LONG)0x8004103A,
  WBEM_E_OUT_OF_DISK_SPACE = (LONG)0x8004103B,
  WBEM_E_BUFFER_TOO_SMALL = (LONG)0x8004103C,
  WBEM_E_UNSUPPORTED_PUT_EXTENSION = (LONG)0x8004103D,
  WBEM_E_UNKNOWN_OBJECT_TYPE = (LONG)0x8004103E,
  WBEM_E_UNKNOWN_PACKET_TYPE = (LONG)0x8004103F,
  WBEM_E_MARSHAL_VERSION_MISMATCH = (LONG)0x80041040,
  WBEM_E_MARSHAL_INVALID_SIGNATURE = (LONG)0x80041041,
  WBEM_E_INVALID_QUALIFIER = (LONG)0x80041042,
  WBEM_E_INVALID_DUPLICATE_PARAMETER = (LONG)0x80041043,
  WBEM_E_TOO_MUCH_DATA = (LONG)0x80041044,
  WBEM_E_SERVER_TOO_BUSY = (LONG)0x80041045,
  WBEM_E_INVALID_FLAVOR = (LONG)0x80041046,
  WBEM_E_CIRCULAR_REFERENCE = (LONG)0x80041047,
  WBEM_E_UNSUPPORTED_CLASS_UPDATE = (LONG)0x80041048,
  WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE = (LONG)0x80041049,
  // The numbering jumps here from 0x80041049 to 0x80041058, and again after 0x8004105D, so a code
  // cannot be worked out from its position in the list.
  WBEM_E_UNPARSABLE_QUERY = (LONG)0x80041058,
  WBEM_E_NOT_EVENT_CLASS = (LONG)0x80041059,
  WBEM_E_MISSING_GROUP_WITHIN = (LONG)0x8004105A,
  WBEM_E_MISSING_AGGREGATION_LIST = (LONG)0x8004105B,
  WBEM_E_PROPERTY_NOT_AN_OBJECT = (LONG)0x8004105C,
  WBEM_E_AGGREGATING_BY_OBJECT = (LONG)0x8004105D,
  WBEM_E_QUEUE_OVERFLOW = (LONG)0x80041061,
  WBEM_E_PRIVILEGE_NOT_HELD = (LONG)0x80041062,
  WBEM_E_INVALID_OPERATOR = (LONG)0x80041063,
  WBEM_E_LOCAL_CREDENTIALS = (LONG)0x80041064,
  WBEM_E_CANNOT_BE_ABSTRACT = (LONG)0x80041065,
  WBEM_E_AMENDED_OBJECT = (LONG)0x80041066,
  WBEM_E_CLIENT_TOO_SLOW = (LONG)0x80041067,
  WBEM_E_NULL_SECURITY_DESCRIPTOR = (LONG)0x80041068,
  WBEM_E_TIMED_OUT = (LONG)0x80041069,
  WBEM_E_INVALID_ASSOCIATION = (LONG)0x8004106A,
  WBEM_E_AMBIGUOUS_OPERATION = (LONG)0x8004106B,
  WBEM_E_QUOTA_VIOLATION = (LONG)0x8004106C,
} WBEMSTATUS;

// Extra codes that providers report.
typedef enum tag_WBEM_EXTRA_RETURN_CODES : LONG {
  // Equal to WBEM_S_NO_ERROR, so a provider reporting this value cannot be told from one reporting
  // plain success. The nonzero codes of this enum have 0x3 where the main list's failures have 0x1
  // (0x80043001 against 0x80041001), which keeps the two sets apart.
  WBEM_S_INITIALIZED = 0,
  WBEM_S_LIMITED_SERVICE = 0x43001,
  WBEM_S_INDIRECTLY_UPDATED = 0x43002,
  WBEM_S_SUBJECT_TO_SDS = 0x43003,
  WBEM_E_RETRY_LATER = (LONG)0x80043001,
  WBEM_E_RESOURCE_CONTENTION = (LONG)0x80043002,
} WBEM_EXTRA_RETURN_CODES;

// ---------------------------------------------------------------------------------------
// CIM types. A CIMTYPE is one of these, optionally with CIM_FLAG_ARRAY.

typedef LONG CIMTYPE;

// Many values equal the matching VARTYPE, such as CIM_SINT32 = VT_I4 (3) and CIM_STRING = VT_BSTR
// (8), but the two are not interchangeable. WMI carries a uint32 as VT_I4 and a 64-bit integer as
// a VT_BSTR holding decimal text, so code reading a property needs both the CIM type and the
// variant's vt.
typedef enum tag_CIMTYPE_ENUMERATION : LONG {
  CIM_ILLEGAL = 0xFFF,
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  // The types from 101 to 103 have no VARTYPE of the same number; by WMI convention datetimes and
  // references travel as VT_BSTR and a char16 as VT_I2.
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  // Combined with an element type: an array of strings is 0x2000 | 8 = 0x2008. Mask this bit off
  // before comparing with the element types. It is the same bit as VT_ARRAY.
  CIM_FLAG_ARRAY = 0x2000,
} CIMTYPE_ENUMERATION;

// ---------------------------------------------------------------------------------------
// Flags.

typedef enum tag_WBEM_GENUS_TYPE : LONG {
  // These are the values of the __GENUS system property, which tells whether an IWbemClassObject
  // holds a class definition or an instance.
  WBEM_GENUS_CLASS = 1,
  WBEM_GENUS_INSTANCE = 2,
} WBEM_GENUS_TYPE;

// Two separate fields share the word: bits 0x3 choose create or update, bits 0x60 the update mode.
// The zero members cannot be tested with &, so mask first: 0x22 & 0x3 = 0x2 (create only) and 0x22
// & 0x60 = 0x20 (safe mode).
typedef enum tag_WBEM_CHANGE_FLAG_TYPE : LONG {
  WBEM_FLAG_CREATE_OR_UPDATE = 0,
  WBEM_FLAG_UPDATE_ONLY = 0x1,
  WBEM_FLAG_CREATE_ONLY = 0x2,
  WBEM_MASK_CREATE_UPDATE = 0x3,
  WBEM_FLAG_UPDATE_COMPATIBLE = 0,
  WBEM_FLAG_UPDATE_SAFE_MODE = 0x20,
  WBEM_FLAG_UPDATE_FORCE_MODE = 0x40,
  WBEM_MASK_UPDATE_MODE = 0x60,
  // This bit lies inside WBEM_MASK_RESERVED_FLAGS (0x1F000), so a check that rejects reserved bits
  // also rejects it.
  WBEM_FLAG_ADVISORY = 0x10000,
} WBEM_CHANGE_FLAG_TYPE;

// The zero members name defaults and set nothing. Other bits reuse values of the change flags:
// 0x20 is forward-only here but safe mode there, and 0x40 suppresses the error object here but
// forces an update there. The method called decides which meaning applies.
typedef enum tag_WBEM_GENERIC_FLAG_TYPE : LONG {
  // Makes a call semi-synchronous: it returns before the work is done, so a failure may show up
  // only in the enumerator's Next or in IWbemCallResult::GetCallStatus.
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
  WBEM_FLAG_BIDIRECTIONAL = 0,
  // The enumerator may drop objects it has delivered, which saves memory but rules out Reset and
  // Clone. With WBEM_FLAG_RETURN_IMMEDIATELY it makes the common combination 0x30.
  WBEM_FLAG_FORWARD_ONLY = 0x20,
  WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
  WBEM_FLAG_RETURN_ERROR_OBJECT = 0,
  WBEM_FLAG_SEND_STATUS = 0x80,
  WBEM_FLAG_DONT_SEND_STATUS = 0,
  WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
  WBEM_FLAG_DIRECT_READ = 0x200,
  WBEM_FLAG_SEND_ONLY_SELECTED = 0,
  WBEM_RETURN_WHEN_COMPLETE = 0,
  WBEM_RETURN_IMMEDIATELY = 0x10,
  WBEM_MASK_RESERVED_FLAGS = 0x1F000,
  WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000,
  WBEM_FLAG_STRONG_VALIDATION = 0x100000,
} WBEM_GENERIC_FLAG_TYPE;

// Values for the lFlags argument of IWbemObjectSink::SetStatus. Completion is 0, so test it by
// equality, not with &.
typedef enum tag_WBEM_STATUS_TYPE : LONG {
  WBEM_STATUS_COMPLETE = 0,
  WBEM_STATUS_REQUIREMENTS = 1,
  WBEM_STATUS_PROGRESS = 2,
  WBEM_STATUS_LOGGING_INFORMATION = 0x100,
  WBEM_STATUS_LOGGING_INFORMATION_PROVIDER = 0x200,
  WBEM_STATUS_LOGGING_INFORMATION_HOST = 0x400,
  WBEM_STATUS_LOGGING_INFORMATION_REPOSITORY = 0x800,
  WBEM_STATUS_LOGGING_INFORMATION_ESS = 0x1000,
} WBEM_STATUS_TYPE;

typedef enum tag_WBEM_TIMEOUT_TYPE : LONG {
  WBEM_NO_WAIT = 0,
  // As a LONG this is -1, the same bits as the unsigned INFINITE (0xFFFFFFFF) used by the wait
  // functions. A timeout must be checked for it before being treated as a count of milliseconds.
  WBEM_INFINITE = (LONG)0xFFFFFFFF,
} WBEM_TIMEOUT_TYPE;

// GetNames / BeginEnumeration conditions.
typedef enum tag_WBEM_CONDITION_FLAG_TYPE : LONG {
  // The lowest two bits are a number, not two switches: WBEM_FLAG_ONLY_IF_IDENTICAL (3) is a
  // condition of its own, not true and false together. Compare flags & WBEM_MASK_PRIMARY_CONDITION
  // with each value.
  WBEM_FLAG_ALWAYS = 0,
  WBEM_FLAG_ONLY_IF_TRUE = 0x1,
  WBEM_FLAG_ONLY_IF_FALSE = 0x2,
  WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3,
  WBEM_MASK_PRIMARY_CONDITION = 0x3,
  // Keys-only and refs-only are independent bits outside the masks, so they can be joined with an
  // origin: 0x4 | 0x40 = 0x44 asks for key properties that are not system ones.
  WBEM_FLAG_KEYS_ONLY = 0x4,
  WBEM_FLAG_REFS_ONLY = 0x8,
  WBEM_FLAG_LOCAL_ONLY = 0x10,
  WBEM_FLAG_PROPAGATED_ONLY = 0x20,
  // A value of the origin field, although its bits equal local | propagated (0x10 | 0x20). Testing
  // flags & WBEM_FLAG_LOCAL_ONLY would match it wrongly; compare after applying
  // WBEM_MASK_CONDITION_ORIGIN.
  WBEM_FLAG_SYSTEM_ONLY = 0x30,
  WBEM_FLAG_NONSYSTEM_ONLY = 0x40,
  WBEM_MASK_CONDITION_ORIGIN = 0x70,
  WBEM_FLAG_CLASS_OVERRIDES_ONLY = 0x100,
  WBEM_FLAG_CLASS_LOCAL_AND_OVERRIDES = 0x200,
  WBEM_MASK_CLASS_CONDITION = 0x300,
} WBEM_CONDITION_FLAG_TYPE;

// Qualifier and property flavors.
typedef enum tag_WBEM_FLAVOR_TYPE : LONG {
  // A flavor packs propagation, permission, origin and amendment into one LONG. For example 0x23
  // is propagated to instances and derived classes (0x3), overridable (0x10 clear) and inherited
  // rather than local (0x20).
  WBEM_FLAVOR_DONT_PROPAGATE = 0,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2,
  WBEM_FLAVOR_MASK_PROPAGATION = 0xF,
  WBEM_FLAVOR_OVERRIDABLE = 0,
  WBEM_FLAVOR_NOT_OVERRIDABLE = 0x10,
  WBEM_FLAVOR_MASK_PERMISSIONS = 0x10,
  WBEM_FLAVOR_ORIGIN_LOCAL = 0,
  WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
  WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40,
  // Origin is a two-bit field: mask with 0x60 and compare, since local is 0 and has no bit to
  // test.
  WBEM_FLAVOR_MASK_ORIGIN = 0x60,
  WBEM_FLAVOR_NOT_AMENDED = 0,
  WBEM_FLAVOR_AMENDED = 0x80,
  WBEM_FLAVOR_MASK_AMENDED = 0x80,
} WBEM_FLAVOR_TYPE;

typedef enum tag_WBEM_QUERY_FLAG_TYPE : LONG {
  // Deep is the default because it is 0; a caller that wants only the immediate level must pass
  // WBEM_FLAG_SHALLOW. The values 1 and 2 also mean update-only and create-only in the change
  // flags, so the sets must not be mixed.
  WBEM_FLAG_DEEP = 0,
  WBEM_FLAG_SHALLOW = 1,
  // Asks ExecQuery for an object describing the shape of the results instead of the results
  // themselves.
  WBEM_FLAG_PROTOTYPE = 2,
} WBEM_QUERY_FLAG_TYPE;

typedef enum tag_WBEM_TEXT_FLAG_TYPE : LONG {
  WBEM_FLAG_NO_FLAVORS = 0x1,
} WBEM_TEXT_FLAG_TYPE;

// Flags for IWbemClassObject::CompareTo; each set bit leaves one aspect out. 0x1 | 0x10 = 0x11
// ignores qualifiers and letter case, while 0 compares everything.
typedef enum tag_WBEM_COMPARISON_FLAG : LONG {
  WBEM_COMPARISON_INCLUDE_ALL = 0,
  WBEM_FLAG_IGNORE_QUALIFIERS = 0x1,
  WBEM_FLAG_IGNORE_OBJECT_SOURCE = 0x2,
  WBEM_FLAG_IGNORE_DEFAULT_VALUES = 0x4,
  WBEM_FLAG_IGNORE_CLASS = 0x8,
  WBEM_FLAG_IGNORE_CASE = 0x10,
  WBEM_FLAG_IGNORE_FLAVOR = 0x20,
} WBEM_COMPARISON_FLAG;

// Values for ConnectServer's lSecurityFlags. Their bits overlap the generic flags: 0x40 is
// repository-only here but means no error object there.
typedef enum tag_WBEM_CONNECT_OPTIONS : LONG {
  WBEM_FLAG_CONNECT_REPOSITORY_ONLY = 0x40,
  WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80,
  WBEM_FLAG_CONNECT_PROVIDERS = 0x100,
} WBEM_CONNECT_OPTIONS;

// ---------------------------------------------------------------------------------------
// CLSIDs and IIDs.

DEFINE_GUID(CLSID_WbemLocator, 0x4590F811, 0x1D3A, 0x11D0, 0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(CLSID_WbemContext, 0x674B6698, 0xEE92, 0x11D0, 0xAD, 0x71, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
DEFINE_GUID(CLSID_WbemClassObject, 0x9A653086, 0x174F, 0x11D2, 0xB5, 0xF9, 0x00, 0x10, 0x4B, 0x70, 0x3E, 0xFD);
// The locator providers use to connect with their own rights.
DEFINE_GUID(CLSID_WbemAdministrativeLocator, 0xCB8555CC, 0x9128, 0x11D1, 0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
// Differs from the administrative locator only in the first field, so compare whole GUIDs. No
// coclass is bound to it below: creating one needs this constant, not __uuidof.
DEFINE_GUID(CLSID_WbemAuthenticatedLocator, 0xCD184336, 0x9128, 0x11D1, 0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
DEFINE_GUID(CLSID_WbemQuery, 0xEAC8A024, 0x21E2, 0x4523, 0xAD, 0x73, 0xA7, 0x1A, 0x0A, 0xA2, 0xF5, 0x6A);

// The coclasses, for __uuidof(WbemLocator) and the like.
class WbemLocator;
// A declaration without a definition is enough, because QxUuidTag<T> only names the type and holds
// no T. These classes serve as keys for the GUID lookup and cannot be instantiated.
class WbemContext;
class WbemAdministrativeLocator;
class WbemQuery;
// Must follow both the class declaration and the CLSID constant, as the generated function uses
// both. __uuidof(WbemLocator) then becomes a call to QxUuidOfLookup(QxUuidTag<WbemLocator>{}).
QX_BIND_UUIDOF(WbemLocator, CLSID_WbemLocator);
QX_BIND_UUIDOF(WbemContext, CLSID_WbemContext);
QX_BIND_UUIDOF(WbemAdministrativeLocator, CLSID_WbemAdministrativeLocator);
QX_BIND_UUIDOF(WbemQuery, CLSID_WbemQuery);

// This IID and the next two differ only in the last digit of the first field (1, 0 and 7), so a
// slip there silently names another interface. The call result and context IIDs are as close (5
// and 4).
DEFINE_GUID(IID_IWbemClassObject, 0xDC12A681, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemQualifierSet, 0xDC12A680, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemLocator, 0xDC12A687, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemObjectSink, 0x7C857801, 0x7381, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemServices, 0x9556DC99, 0x828C, 0x11CF, 0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7);
DEFINE_GUID(IID_IEnumWbemClassObject, 0x027947E1, 0xD731, 0x11CE, 0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(IID_IWbemCallResult, 0x44ACA675, 0xE8FC, 0x11D0, 0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemContext, 0x44ACA674, 0xE8FC, 0x11D0, 0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemQuery, 0x81166F58, 0xDD98, 0x11D3, 0xA1, 0x20, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A);

// ---------------------------------------------------------------------------------------
// Interfaces.

struct IWbemQualifierSet;
// Declared ahead because the interfaces refer to each other: IWbemCallResult hands out an
// IWbemServices, and IWbemServices hands out an IWbemCallResult.
struct IWbemClassObject;
struct IWbemContext;
struct IWbemServices;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IEnumWbemClassObject;

// The qualifiers of a class, an instance, a property or a method.
struct IWbemQualifierSet : public IUnknown {
  // On success the caller owns the value in *pVal and must free it with VariantClear.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
  // The caller receives a SAFEARRAY of BSTR names and frees it with SafeArrayDestroy.
  virtual HRESULT STDMETHODCALLTYPE GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
  // An enumeration is state kept in the object: BeginEnumeration, then Next until it runs out,
  // then EndEnumeration. Two users walking the same object would disturb each other.
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lFlags) = 0;
  // The end is reported as WBEM_S_NO_MORE_DATA (0x40005), a success code, so a loop must stop on
  // that value; one that runs while SUCCEEDED holds would not end. Each name and value returned is
  // the caller's to free.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
};
// Bindings are not inherited from IUnknown, so without this line __uuidof(IWbemQualifierSet) and
// IID_PPV_ARGS for it would not compile.
QX_BIND_UUIDOF(IWbemQualifierSet, IID_IWbemQualifierSet);

// A class definition or an instance.
struct IWbemClassObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
  // A property without a value succeeds with VT_NULL in *pVal, so check vt before reading the
  // union. *pType gives the CIM type, which the variant alone may not show. The caller clears
  // *pVal.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                        LONG* plFlavor) = 0;
  // Type matters when a new property is added to a class; for an existing property, pass 0. The
  // change stays in this local object until PutClass or PutInstance sends it.
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  // In an instance, a property that belongs to the class cannot go away; it returns to the class
  // default, reported by the success code WBEM_S_RESET_TO_DEFAULT.
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                             SAFEARRAY** pNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) = 0;
  // Follows the same protocol as the qualifier set's Next: WBEM_S_NO_MORE_DATA ends the walk and
  // is not a failure.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                         LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  // System properties, whose names start with two underscores, have no qualifiers; asking for
  // theirs fails with WBEM_E_SYSTEM_PROPERTY.
  virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
  // Call it on a class object. The new instance exists only in the caller's memory until
  // PutInstance stores it. It also turns a method's in-signature into the object that ExecMethod
  // takes as pInParams.
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
  // Equal and different are both success codes, WBEM_S_SAME (0) and WBEM_S_DIFFERENT (0x40003), so
  // the result must be compared by value.
  virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
  // Answers no with WBEM_S_FALSE, which is a success code; testing with SUCCEEDED would read every
  // answer as yes.
  virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
  // Works on a class definition, not on an instance. A signature comes back NULL when the method
  // has no parameters in that direction, so check it before calling SpawnInstance on it.
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                                              IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
                                              IWbemClassObject* pOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG lEnumFlags) = 0;
  // Ends with WBEM_S_NO_MORE_DATA like Next. Both signatures may be NULL for a method without
  // parameters, and those returned must be released.
  virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                                               IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};
QX_BIND_UUIDOF(IWbemClassObject, IID_IWbemClassObject);

// Named values a caller passes along with a call. NULL always means "no context".
struct IWbemContext : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemContext** ppNewCopy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* pstrName, VARIANT* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR wszName, LONG lFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAll() = 0;
};
QX_BIND_UUIDOF(IWbemContext, IID_IWbemContext);

// Receives the objects and the final status of an asynchronous call, or events.
struct IWbemObjectSink : public IUnknown {
  // May be called many times for one operation, each time with a batch. The array belongs to the
  // caller and is valid only during the call, so a sink that keeps an object must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
  // With lFlags equal to WBEM_STATUS_COMPLETE this ends the operation, and hResult is its outcome.
  // Progress reports also come through here, so check lFlags before treating the call as the end.
  virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                              IWbemClassObject* pObjParam) = 0;
};
QX_BIND_UUIDOF(IWbemObjectSink, IID_IWbemObjectSink);

// Objects of a query or an enumeration, or events of a notification query.
struct IEnumWbemClassObject : public IUnknown {
  // Works only if the enumerator was created without WBEM_FLAG_FORWARD_ONLY.
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // Returns WBEM_S_FALSE when fewer than uCount objects came before the end, and WBEM_S_TIMEDOUT
  // when time ran out first. Both are successes that may still deliver objects: asking for 10 with
  // 3 left gives *puReturned = 3, and those 3 must be used and released.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                         ULONG* puReturned) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(LONG lTimeout, ULONG nCount) = 0;
};
QX_BIND_UUIDOF(IEnumWbemClassObject, IID_IEnumWbemClassObject);

// The outcome of a semi-synchronous call.
struct IWbemCallResult : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetResultObject(LONG lTimeout, IWbemClassObject** ppResultObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultString(LONG lTimeout, BSTR* pstrResultString) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultServices(LONG lTimeout, IWbemServices** ppServices) = 0;
  // Two results come back: the HRESULT says whether the status could be had within lTimeout, and
  // *plStatus is the outcome of the original call. Read *plStatus only after WBEM_S_NO_ERROR,
  // since WBEM_S_TIMEDOUT is a success code too.
  virtual HRESULT STDMETHODCALLTYPE GetCallStatus(LONG lTimeout, LONG* plStatus) = 0;
};
QX_BIND_UUIDOF(IWbemCallResult, IID_IWbemCallResult);

// One connected namespace.
struct IWbemServices : public IUnknown {
  // BSTR is a pointer typedef, so const here fixes the pointer, not the characters. Callers should
  // pass strings from SysAllocString, as a plain literal has no length prefix.
  virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemServices** ppWorkingNamespace,
                                                  IWbemCallResult** ppResult) = 0;
  // The call to cancel is identified by its sink, so this must be the same pointer that was given
  // to the asynchronous method.
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
  // A NULL or empty path gives an empty object from which a new top-level class can be built.
  virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemObjectSink* pResponseHandler) = 0;
  // lFlags takes one create-or-update value and one update mode, for example WBEM_FLAG_UPDATE_ONLY
  // | WBEM_FLAG_UPDATE_FORCE_MODE = 0x41.
  virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                             IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  // With an empty superclass, WBEM_FLAG_SHALLOW gives only the top-level classes and the default,
  // deep, gives every class in the namespace.
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                    IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                         IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                        IWbemObjectSink* pResponseHandler) = 0;
  // Despite its name, strFilter is the name of a class, not a condition; selecting by property
  // values needs ExecQuery.
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                       IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                            IWbemObjectSink* pResponseHandler) = 0;
  // A query that matches nothing still succeeds and gives an enumerator whose first Next returns
  // no objects, so emptiness must be checked there.
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
  // Requires WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY (0x30), as an event stream has
  // no end to wait for and cannot be rewound.
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                          LONG lFlags, IWbemContext* pCtx,
                                                          IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                               LONG lFlags, IWbemContext* pCtx,
                                                               IWbemObjectSink* pResponseHandler) = 0;
  // The path names an instance, or the class itself for a static method. pInParams may be NULL for
  // a method without inputs. The method's own return value is the ReturnValue property of
  // *ppOutParams, separate from the HRESULT, which covers only the call.
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                    IWbemObjectSink* pResponseHandler) = 0;
};
QX_BIND_UUIDOF(IWbemServices, IID_IWbemServices);

// Connects to a namespace.
struct IWbemLocator : public IUnknown {
  // NULL user and password mean the caller's own identity. Naming a user for a connection to the
  // local machine fails with WBEM_E_LOCAL_CREDENTIALS. The returned services pointer is the
  // caller's to release.
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                  const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                                  const BSTR strAuthority, IWbemContext* pCtx,
                                                  IWbemServices** ppNamespace) = 0;
};
QX_BIND_UUIDOF(IWbemLocator, IID_IWbemLocator);

// WMI's query parser (declared in wmiutils.h on the platform; kept here with the other WMI
// interfaces).
typedef enum tag_WMIQ_ANALYSIS_TYPE : ULONG {
  // The values from 1 to 4 are alternatives, not bits: the matrix (3) is not the sequence and
  // association analyses together. Ask for one in each call.
  WMIQ_ANALYSIS_RPN_SEQUENCE = 0x1,
  WMIQ_ANALYSIS_ASSOC_QUERY = 0x2,
  WMIQ_ANALYSIS_PROP_ANALYSIS_MATRIX = 0x3,
  WMIQ_ANALYSIS_QUERY_TEXT = 0x4,
  WMIQ_ANALYSIS_RESERVED = 0x8000000,
} WMIQ_ANALYSIS_TYPE;

// Parse comes first, and the analysis calls then read the parsed query held in the object, so one
// parser object should not serve two queries at once.
struct IWbemQuery : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Empty() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLanguageFeatures(LONG lFlags, ULONG uArraySize, ULONG* puFeatures) = 0;
  virtual HRESULT STDMETHODCALLTYPE TestLanguageFeatures(LONG lFlags, ULONG* uArraySize, ULONG* puFeatures) = 0;
  virtual HRESULT STDMETHODCALLTYPE Parse(LPCWSTR pszLang, LPCWSTR pszQuery, ULONG uFlags) = 0;
  // What *pAnalysis points to depends on uAnalysisType, so the caller must cast to the matching
  // type. The block is given back through FreeMemory on the same interface, not through a general
  // allocator.
  virtual HRESULT STDMETHODCALLTYPE GetAnalysis(ULONG uAnalysisType, ULONG uFlags, LPVOID* pAnalysis) = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeMemory(LPVOID pMem) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetQueryInfo(ULONG uAnalysisType, ULONG uInfoId, ULONG uBufSize,
                                                 LPVOID pDestBuf) = 0;
};
QX_BIND_UUIDOF(IWbemQuery, IID_IWbemQuery);
