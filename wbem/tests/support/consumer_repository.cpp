/*
 * Builds the repository in steps that lean on each other: open the folder, create
 * root\subscription, compile the deployed consumer classes, then the caller's own. Only a failed
 * open ends early with null; a compile error marks the test as failed and the later steps still
 * run.
 */
#include "consumer_repository.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <utf.h>

namespace wbem::test_support {

MofLoadResult CompileInto(Repository& repo, const std::string& mof) {
  MofLoadResult r = CompileMofText(platform::ToUtf16(mof), "test.mof", repo);
  for (const auto& e : r.errors) ADD_FAILURE() << e.message;
  return r;
}

std::shared_ptr<Repository> OpenConsumerRepository(const std::string& folder, const std::string& classes) {
  auto repo = Repository::Open(folder);
  if (!repo.ok()) {
    ADD_FAILURE() << repo.error().message;
    return nullptr;
  }
  std::ifstream deployed(std::string(QX_SOURCE_DIR) + "/host/deploy/50-consumers.mof", std::ios::binary);
  const std::string consumers((std::istreambuf_iterator<char>(deployed)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(consumers.empty()) << "cannot read host/deploy/50-consumers.mof";
  CompileInto(**repo, "#pragma namespace(\"\\\\\\\\.\\\\root\")\ninstance of __Namespace { Name = \"subscription\"; };\n");
  CompileInto(**repo, consumers);
  CompileInto(**repo, "#pragma namespace(\"\\\\\\\\.\\\\root\\\\subscription\")\n" + classes);
  return *repo;
}

}  // namespace wbem::test_support
