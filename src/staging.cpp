#include "staging.h"

#include "comment_filter.h"
#include "file_opening.h"

namespace grelmota {

void removeStaleWorkFile(RunServices& services) {
  // A copy may have carried the page's read-only mark over to the work file; the work file is
  // the runs' own all the same, and a later run must be able to delete it.
  services.files().makeReplaceable(kWorkFileName);
  (void)services.runCommandLine("del grelmota.inp >nul");
}

CopyCommand copyCommandFor(Processes& processes, const std::string& inputName) {
  const std::string quoted = processes.quoteFileName(inputName);
  return {"copy " + quoted + " grelmota.inp >nul", quoted.size() - inputName.size()};
}

void stageWorkFile(RunServices& services, const std::string& inputName) {
  const CopyCommand copy = copyCommandFor(services.processes(), inputName);
  const bool copied = services.runCommandLine(copy.text, copy.quotingBytes) == 0;

  const std::unique_ptr<File> workFile = openOrCreateFile(
      services, kWorkFileName, StopPlace::stagingWorkFileOpen, StopPlace::stagingWorkFileCreate);
  services.checkKeyboard();
  const auto length = workFile->length();
  if (!length.ok()) services.failFile(length.condition, StopPlace::stagingWorkFileLength);

  // After a copy that failed, a work file with content is one that an earlier run left and
  // that could be neither deleted nor replaced: it is not this input.
  const bool staged = copied && length.value != 0;
  if (!staged) {
    services.printText("", true);
    services.printText("Datei " + inputName + " existiert nicht.", true);
  }
  services.checkKeyboard();
  const FileCondition closed = workFile->close();
  if (closed != FileCondition::none) services.failFile(closed, StopPlace::stagingWorkFileClose);
  if (staged) return;

  // The empty work file goes; a stale one stays as it was, since neither the start removal nor
  // the copy could change it.
  if (length.value == 0) {
    services.checkKeyboard();
    const FileCondition removed = services.files().remove(kWorkFileName);
    if (removed != FileCondition::none) {
      services.failFile(removed, StopPlace::stagingWorkFileDelete);
    }
  }
  services.stopRun(StopPlace::missingInputStop);
}

}  // namespace grelmota
