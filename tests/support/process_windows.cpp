// Child processes for end-to-end tests on Windows: CreateProcessW, pipes, a job object, deadline, Ctrl-Break.
#ifdef _WIN32

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <thread>

#include "support/process.h"

namespace orva::test {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument as the C runtime's command-line parser reads it back: quoted
// when it holds blanks or quotes, backslashes doubled where they precede a quote.
void appendArgument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') line.append(slashes * 2 + 1, L'\\');
        else line.append(slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// This process's environment with the changes, as the block CreateProcessW
// takes: NAME=value entries, each ended by a NUL, the block by another. Names
// are compared without case, as Windows does.
std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> entry
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) {
            std::wstring kv(e);
            // Entries of the drives' working folders start with '='.
            size_t eq = kv.find(L'=', 1);
            vars[upper(kv.substr(0, eq))] = kv;
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : changes) {
        std::wstring name = wide(k);
        if (v) vars[upper(name)] = name + L"=" + wide(*v);
        else vars.erase(upper(name));
    }
    std::wstring block;
    for (const auto& [k, kv] : vars) {
        block += kv;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr) ::CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h != nullptr; }
};

// A pipe whose child end is inherited and whose own end is not.
bool makePipe(Handle& read, Handle& write, bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return false;
    read.h = r;
    write.h = w;
    return ::SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// What the child wrote, filled by the reading threads.
struct Streams {
    std::mutex mu;
    std::condition_variable changed;
    std::string out, err;
    int open = 2;
};

void readAll(HANDLE pipe, Streams& s, std::string Streams::*into) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard lock(s.mu);
        (s.*into).append(buf, n);
        s.changed.notify_all();
    }
    std::lock_guard lock(s.mu);
    --s.open;
    s.changed.notify_all();
}

// Ctrl-C and Ctrl-Break reach only processes of the sender's console, and a
// console program started by one without a console would get a new one (a
// window on the desktop): a test program started without one gets a console
// of its own, once, that its children share.
void haveConsole() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A console without a window may be one that passes no events on
        // (wine's for programs started from a Unix shell): a new one does.
        if (::GetConsoleWindow() == nullptr) {
            ::FreeConsole();
            ::AllocConsole();
        }
        // The test program itself goes on through the events it sends.
        ::SetConsoleCtrlHandler(nullptr, TRUE);
    });
}

}  // namespace

bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& opts) {
    ProcessResult res;
    haveConsole();

    std::wstring app = wide(program);
    std::replace(app.begin(), app.end(), L'/', L'\\');
    std::wstring line;
    appendArgument(line, app);
    for (const auto& a : opts.args) appendArgument(line, wide(a));
    std::wstring env = environmentBlock(opts.env);
    std::wstring dir = wide(opts.workDir);

    Handle outR, outW, errR, errW, inR, inW;
    if (!makePipe(outR, outW, false) || !makePipe(errR, errW, false)) return res;
    if (opts.stdinData) {
        if (!makePipe(inR, inW, true)) return res;
    } else {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr);
        if (nul == INVALID_HANDLE_VALUE) return res;
        inR.h = nul;
    }

    // The child inherits its three standard handles and nothing else this
    // process holds (other tests' pipes among them).
    HANDLE inherited[3] = {inR.h, outW.h, errW.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return res;
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inR.h;
    si.StartupInfo.hStdOutput = outW.h;
    si.StartupInfo.hStdError = errW.h;
    si.lpAttributeList = list;

    // The child and whatever it starts live in a job that ends with this
    // process: a test killed at a time-out takes its programs along. In a
    // group of its own, a Ctrl-Break reaches the child and not this process.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        ::DeleteProcThreadAttributeList(list);
        return res;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    PROCESS_INFORMATION pi{};
    BOOL made = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(list);
    if (!made) return res;
    Handle process(pi.hProcess), thread(pi.hThread);
    ::AssignProcessToJobObject(job.h, process.h);
    ::ResumeThread(thread.h);
    res.started = true;
    // Only the child holds the ends it writes to: its end is this process's end of reading.
    outW.reset();
    errW.reset();
    inR.reset();

    Streams streams;
    std::thread outReader(readAll, outR.h, std::ref(streams), &Streams::out);
    std::thread errReader(readAll, errR.h, std::ref(streams), &Streams::err);
    std::thread writer;
    if (inW) {
        writer = std::thread([&inW, data = *opts.stdinData] {
            size_t off = 0;
            DWORD n = 0;
            while (off < data.size() &&
                   ::WriteFile(inW.h, data.data() + off, static_cast<DWORD>(std::min<size_t>(data.size() - off, 65536)),
                               &n, nullptr))
                off += n;
            inW.reset();
        });
    }

    const auto start = Clock::now();
    const auto deadline = start + opts.timeout;
    std::unique_lock lock(streams.mu);
    for (;;) {
        // What came in since the last look, handed over on this thread.
        bool more = streams.out.size() > res.out.size() || streams.err.size() > res.err.size();
        res.out = streams.out;
        res.err = streams.err;
        const bool open = streams.open > 0;
        if (more && opts.onOutput) {
            lock.unlock();
            opts.onOutput(res);
            lock.lock();
        }
        auto now = Clock::now();
        if (!res.interrupted && interruptDue(opts, res, now - start)) {
            ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId);
            res.interrupted = true;
        }
        if (now >= deadline) {
            ::TerminateJobObject(job.h, 1);
            res.timedOut = true;
            break;
        }
        if (!open) break;
        auto until = std::min(deadline, now + std::chrono::seconds(1));
        if (!res.interrupted && opts.interruptAfter) until = std::min(until, start + *opts.interruptAfter);
        streams.changed.wait_until(lock, until);
    }
    lock.unlock();

    // Output closed but the child may still run (it may have handed its
    // streams on): wait until the deadline, then end it.
    if (!res.timedOut) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::WaitForSingleObject(process.h, static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
            ::TerminateJobObject(job.h, 1);
            res.timedOut = true;
        }
    }
    ::WaitForSingleObject(process.h, INFINITE);
    res.ended = Clock::now();
    outReader.join();
    errReader.join();
    if (writer.joinable()) writer.join();
    res.out = streams.out;
    res.err = streams.err;

    DWORD code = 0;
    if (::GetExitCodeProcess(process.h, &code)) {
        // Ended by the console's default handling of Ctrl-C or Ctrl-Break, as a
        // POSIX program by SIGINT.
        if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) res.signal = 2;
        else res.exitCode = static_cast<int>(code);
    }
    PROCESS_MEMORY_COUNTERS mem{};
    if (::GetProcessMemoryInfo(process.h, &mem, sizeof mem)) res.peakRssKb = static_cast<long>(mem.PeakWorkingSetSize / 1024);
    return res;
}

}  // namespace orva::test

#endif  // _WIN32
