/*
 * Splits a flat collect file in memory: Split reads it whole, deals its lines into one string per
 * part, and only then writes the parts, so a failed read creates no file. The options object gives
 * the part count and the name factory turns input and part numbers into paths. The base options
 * answer one part, so a real split needs a subclass that overrides the count.
 */
#include "agentscan/split_collect_files.h"

#include <cerrno>

#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"

CItemConsumer::~CItemConsumer() = default;

CUnixFlatCollectFile::CUnixFlatCollectFile(long long jobId, std::string path, std::string mode)
    : jobId_(jobId), path_(std::move(path)), mode_(std::move(mode)) {}

CPostProcessingOptions::~CPostProcessingOptions() = default;

CZuError CPostProcessingOptions::LoadConfiguration(const std::string&, const std::string&) {
  return CZuError::Success();
}

int CPostProcessingOptions::GetCollectFileSplitCount() const { return 1; }

void CPostProcessingOptions::SetCollectFileSplitCount(int) {}

CUnixFileNameFactory::CUnixFileNameFactory(int kind, std::string directory)
    : kind_(kind), directory_(std::move(directory)) {}

std::string CUnixFileNameFactory::SplitFileName(int input, int part) const {
  // Kind 2, input 0, part 3 gives splitcollect2_0_3.txf; the underscores keep input 1, part 12
  // apart from input 11, part 2.
  return CZuPath::Append(directory_, "splitcollect" + std::to_string(kind_) + "_" +
                                         std::to_string(input) + "_" + std::to_string(part) +
                                         ".txf")
      .str();
}

CUnixSplitCollectFiles::CUnixSplitCollectFiles(CPostProcessingOptions* options,
                                               CUnixFileNameFactory* factory,
                                               std::vector<COutputResources>& inputs, int index)
    : options_(options), factory_(factory), inputs_(inputs), index_(index) {}

CUnixSplitCollectFiles::~CUnixSplitCollectFiles() = default;

CZuError CUnixSplitCollectFiles::Split() {
  made_ = 0;
  if (options_ == nullptr || factory_ == nullptr || index_ < 0 ||
      static_cast<size_t>(index_) >= inputs_.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Nothing to split");
  // The cast gives null for an empty slot as well as for a consumer of another type.
  auto collectFile =
      std::dynamic_pointer_cast<CUnixFlatCollectFile>(inputs_[static_cast<size_t>(index_)].consumers[1]);
  if (collectFile == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No collect file to split");
  std::string text;
  CZuError err = CZuFile::ReadWholeFile(collectFile->path(), text);
  if (err.IsError()) return err.Push(FX_HERE);
  // At least one part, or the modulo below would divide by zero.
  const int count = options_->GetCollectFileSplitCount() < 1 ? 1 : options_->GetCollectFileSplitCount();
  std::vector<std::string> parts(static_cast<size_t>(count));
  size_t line = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Each line keeps its newline; a last line without one runs to the end of the text. With two
    // parts, lines a, b, c give a, c and b.
    end = end == std::string::npos ? text.size() : end + 1;
    parts[line % parts.size()].append(text, at, end - at);
    ++line;
    at = end;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Happens when there are fewer lines than parts: two lines in four parts make files 0 and 1,
    // and an empty collect file makes none yet succeeds.
    if (parts[i].empty()) continue;
    err = FXFile::WriteFileIntoPlace(factory_->SplitFileName(index_, static_cast<int>(i)), parts[i]);
    if (err.IsError()) return err.Push(FX_HERE);
    ++made_;
  }
  return CZuError::Success();
}
