# Embeds the deployment MOF files (host/deploy/*.mof, compiled in name order) into hostlib, so
# `wmihost run` sets up a fresh machine with nothing installed beside it. The files stay in the
# repository for administrators to read and change.
file(GLOB qx_deploy_mofs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/deploy/*.mof)
list(SORT qx_deploy_mofs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qx_deploy_mofs})
set(qx_deploy_entries "")
foreach(mof ${qx_deploy_mofs})
  get_filename_component(mof_name ${mof} NAME)
  file(READ ${mof} mof_text)
  string(FIND "${mof_text}" ")QXMOF\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${mof} holds the raw-string delimiter )QXMOF\"")
  endif()
  string(APPEND qx_deploy_entries "    {\"${mof_name}\", R\"QXMOF(${mof_text})QXMOF\"},\n")
endforeach()
set(qx_deploy_cpp ${CMAKE_CURRENT_BINARY_DIR}/deployment_mof.cpp)
file(CONFIGURE OUTPUT ${qx_deploy_cpp} CONTENT "// Generated from host/deploy/*.mof; edit those files.
#include \"deployment_mof.h\"

namespace host {

const std::vector<MofFile>& DeploymentMof() {
  static const std::vector<MofFile> files = {
${qx_deploy_entries}  };
  return files;
}

}  // namespace host
" @ONLY)
target_sources(hostlib PRIVATE ${qx_deploy_cpp})
target_include_directories(hostlib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(hostlib PRIVATE "QX_PROVIDER_VERSION=${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
