// The collect-file splitter: deals the lines of one flat collect file
// round-robin into a number of split files in the collect file's folder.
// Objects are owned by their creator (consumers are shared); one thread uses
// them. Failures are CZuError results; nothing of a failed split stays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

// Something that consumed items, with the count it was given.
class CItemConsumer {
 public:
  virtual ~CItemConsumer();
  void setProcessedItemsCount(unsigned long long count) { processedItems_ = count; }
  unsigned long long processedItemsCount() const { return processedItems_; }

 private:
  unsigned long long processedItems_ = 0;
};

// A flat collect file (one item path per line) of a job, opened with mode.
class CUnixFlatCollectFile : public CItemConsumer {
 public:
  CUnixFlatCollectFile(long long jobId, std::string path, std::string mode);
  const std::string& path() const { return path_; }
  long long jobId() const { return jobId_; }

 private:
  long long jobId_;
  std::string path_;
  std::string mode_;
};

// Options of the post-processing of a scan: streams configured and the
// split count.
class CPostProcessingOptions {
 public:
  virtual ~CPostProcessingOptions();
  // Nothing to load here: success.
  virtual CZuError LoadConfiguration(const std::string& section, const std::string& name);
  // 1: no splitting.
  virtual int GetCollectFileSplitCount() const;
  virtual int getNumberOfStreamsConfigured() const { return streams_; }
  virtual void SetCollectFileSplitCount(int count);

 protected:
  int32_t streams_ = 1;
};

// One input of a split: its index, two texts and four item consumers (the
// second is the flat collect file to split).
class COutputResources {
 public:
  int32_t index = 0;
  std::string text1;
  std::string text2;
  std::shared_ptr<CItemConsumer> consumers[4];
};

// Names the split files of a collect file in its folder. A name begins with
// neither "collecttot" nor ".", so it never meets a collect file, a job copy
// or a temporary.
class CUnixFileNameFactory {
 public:
  CUnixFileNameFactory(int kind, std::string directory);
  std::string SplitFileName(int input, int part) const;

 private:
  int kind_;
  std::string directory_;
};

class CUnixSplitCollectFiles {
 public:
  // Splits inputs[index]; options, factory and inputs are lent.
  CUnixSplitCollectFiles(CPostProcessingOptions* options, CUnixFileNameFactory* factory,
                         std::vector<COutputResources>& inputs, int index);
  virtual ~CUnixSplitCollectFiles();
  // Deals the collect file's lines round-robin into the split count of
  // files (each written owner-only under a temporary name and renamed into
  // place); a file that would get no line is not made.
  virtual CZuError Split();
  // How many split files the last Split made.
  virtual int SplitFilesMade() const { return made_; }

 private:
  CPostProcessingOptions* options_;
  CUnixFileNameFactory* factory_;
  std::vector<COutputResources>& inputs_;
  int index_;
  int made_ = 0;
};
