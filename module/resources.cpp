// The resources the module carries: the registrar script of its application identifier, its
// type library and its name in the string table.
#include <moduleresources.h>

#include "module/module_ids.h"

namespace {

// Registration of the application identifier ("REGISTRY" 101). %APPID% is the braced
// identifier; the module's own entry is keyed by its file name.
constexpr char kAppIdScript[] =
    "HKCR\n"
    "{\n"
    "\tNoRemove AppID\n"
    "\t{\n"
    "\t\t'%APPID%' = s 'QXWmiDiskTEvt'\n"
    "\t\t'QXWmiDiskTEvt.DLL'\n"
    "\t\t{\n"
    "\t\t\tval AppID = s '%APPID%'\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// The type library ("TYPELIB" 1): the library and its two creatable classes, each with
// IUnknown as its one (default) interface.
constexpr char kTypeLibrary[] =
    "QXTYPELIB 1\n"
    "library {F105D9FA-A9A2-4FB0-A5B8-35E0F331406A} 1.0 \"QXWmiDiskTEvt\" \"QXWmiDiskTEvt 1.0 Type Library\"\n"
    "coclass " QX_INDPROV_CLSID_TEXT " \"CQXDiskTIndProv\" \"QXDiskTIndProv Class\" creatable IUnknown\n"
    "coclass " QX_EVENTCONSPROV_CLSID_TEXT " \"CQXDiskTEventConsProv\" \"QXDiskTEventConsProv Class\" "
    "creatable IUnknown\n";

const QX_RESOURCE kResources[] = {
    {TEXT("REGISTRY"), MAKEINTRESOURCEW(IDR_QXWMIDISKTEVT), kAppIdScript, sizeof kAppIdScript - 1},
    {TEXT("TYPELIB"), MAKEINTRESOURCEW(1), kTypeLibrary, sizeof kTypeLibrary - 1},
};

const QX_STRING_RESOURCE kStrings[] = {{IDS_PROJNAME, TEXT("QXWmiDiskTEvt")}};

}  // namespace

QX_DEFINE_MODULE_RESOURCES(kResources, kStrings);
