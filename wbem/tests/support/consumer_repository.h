// A repository for consumer tests: root\subscription with the deployment's consumer classes.
#pragma once

#include <memory>
#include <string>

#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace wbem::test_support {

// Compiles `mof` into `repo`; each error is a test failure.
MofLoadResult CompileInto(Repository& repo, const std::string& mof);

// Opens the repository under `folder` and stores root\subscription, the consumer classes of
// host/deploy/50-consumers.mof and `classes` (MOF compiled in root\subscription); null, with a
// test failure, when it cannot be opened.
std::shared_ptr<Repository> OpenConsumerRepository(const std::string& folder, const std::string& classes);

}  // namespace wbem::test_support
