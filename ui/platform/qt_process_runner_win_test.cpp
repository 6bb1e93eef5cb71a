// A process that runs on by itself (the installer that "Update Now" starts)
// inside a job that ends its processes when it closes, as a launcher may run
// the product: the test puts the user interface (lone_child_probe) into such
// a job, lets it start its process and closes the job.
#include <windows.h>

#include <gmock/gmock.h>
#include <memory>
#include <string>

namespace quorvex::ui {
namespace {

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// The first line that `pipe` brings (the probe's report), without its line break.
std::string readLine(HANDLE pipe) {
  std::string line;
  char c = 0;
  DWORD read = 0;
  while (ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
    if (c != '\r') line += c;
  }
  return line;
}

TEST(LoneChildProcessInAJob, LeavesAJobThatEndsItsProcessesWhereTheJobLetsIt) {
  struct Case {
    const char* name;
    bool jobLetsLeave;  // JOB_OBJECT_LIMIT_BREAKAWAY_OK
  };
  for (const Case& c : {Case{"the job lets it leave", true}, Case{"the job keeps its processes", false}}) {
    SCOPED_TRACE(c.name);
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_NE(job.get(), nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (c.jobLetsLeave ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherited, 0));
    const OwnedHandle output(readEnd);
    OwnedHandle probeOutput(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" QUORVEX_LONE_CHILD_PROBE L"\"";
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job: all it starts starts inside.
    ASSERT_TRUE(CreateProcessW(L"" QUORVEX_LONE_CHILD_PROBE, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &started))
        << GetLastError();
    const OwnedHandle probe(started.hProcess);
    const OwnedHandle probeThread(started.hThread);
    probeOutput.reset();
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), probe.get())) << GetLastError();
    ResumeThread(probeThread.get());

    const std::string report = readLine(output.get());
    ASSERT_EQ(report.rfind("started ", 0), 0u) << "the start failed: " << report;
    const DWORD childId = static_cast<DWORD>(std::stoul(report.substr(8)));
    const OwnedHandle child(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, childId));
    ASSERT_NE(child.get(), nullptr) << "the started process is gone";
    // Whatever the test finds, the child (which waits two minutes) goes with it.
    const std::unique_ptr<void, void (*)(HANDLE)> ended(child.get(), [](HANDLE process) { TerminateProcess(process, 0); });
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(child.get(), job.get(), &inJob));
    EXPECT_EQ(inJob != FALSE, !c.jobLetsLeave);

    job.reset();
    ASSERT_EQ(WaitForSingleObject(probe.get(), 60000), WAIT_OBJECT_0) << "closing the job did not end the probe";
    if (c.jobLetsLeave) {
      // The job ended its processes together; the child is no longer one of them.
      EXPECT_EQ(WaitForSingleObject(child.get(), 2000), DWORD{WAIT_TIMEOUT}) << "the child ended with the job";
    } else {
      EXPECT_EQ(WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0) << "a child in the job outlived it";
    }
  }
}

}  // namespace
}  // namespace quorvex::ui
