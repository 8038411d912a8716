// The repository side of the MOF compiler: a MofSink that collects a file's classes,
// instances and pragmas, then stores them in one repository transaction. Types, values,
// aliases and references are checked against the repository as it would be after the
// earlier statements; the first problem names its file, line and column, and then nothing
// of the file is stored.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wbem/mof/mof_sink.h"
#include "wbem/repository/repository.h"

namespace wbem {

struct MofLoadOptions {
  std::u16string default_namespace = u"root\\default";
  LONG class_flags = WBEM_FLAG_CREATE_OR_UPDATE;     // WBEM_FLAG_CREATE_ONLY, UPDATE_ONLY, | UPDATE_FORCE_MODE
  LONG instance_flags = WBEM_FLAG_CREATE_OR_UPDATE;  // WBEM_FLAG_CREATE_ONLY, UPDATE_ONLY
  bool check_only = false;  // check everything against the repository, then store nothing
};

struct MofDiagnostic {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;
  std::string text() const;  // file:line:column: message
};

struct MofLoadResult {
  size_t classes = 0;
  size_t instances = 0;
  std::vector<MofDiagnostic> errors;
  HRESULT code = WBEM_S_NO_ERROR;  // of the first error
  bool ok() const { return errors.empty(); }
};

class MofLoader : public MofSink {
 public:
  explicit MofLoader(MofLoadOptions options = {});

  void on_pragma(const MofPragma& pragma) override;
  void on_class(const MofClass& cls) override;
  void on_instance(const MofInstance& instance) override;
  void on_error(const std::string& file, int line, int column, const std::string& message) override;

  // Stores what was collected, in one transaction; nothing at all if any error was reported.
  MofLoadResult load(Repository& repo);

 private:
  struct Item;
  class Applier;
  MofLoadOptions mOptions;
  std::u16string mNamespace;
  LONG mClassFlags;
  LONG mInstanceFlags;
  std::vector<std::shared_ptr<Item>> mItems;
  std::vector<MofDiagnostic> mErrors;
  HRESULT mFirstCode = WBEM_S_NO_ERROR;
};

// One class statement as a declaration (defaults must be plain literals: no aliases).
Result<ClassDecl> ClassDeclFromMof(const MofClass& cls);

// Parse and load in one step.
MofLoadResult CompileMofFile(const std::string& path, Repository& repo, const MofLoadOptions& options = {});
MofLoadResult CompileMofText(std::u16string_view text, const std::string& file, Repository& repo,
                             const MofLoadOptions& options = {});

}  // namespace wbem
