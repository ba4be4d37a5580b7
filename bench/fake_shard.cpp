// One shard of a farm of fake servers too large for one process (see
// TFakeShard in FakeFarm.h, which starts it): serves one TFakeGroup with its
// figures in the memory on descriptor 3, says on its output when its sockets
// are bound ("R": with a real-time thread, "N": without; else the error on a
// line), and when its input ends stops and writes how late each answer left
// (a 64-bit count, then that many ints). It ends with the process that
// started it.
//
// Arguments: parent pid, first fake, count, silent percent, delay ms,
// real-time (0/1), players, port, replies ("short" or "real").

#include "FakeFarm.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/prctl.h>

namespace {

bool WriteAll(const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = write(1, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= size_t(put);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Bench;
    if (argc != 10)
        return 2;
    // Also when the benchmark is killed, its fakes go with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_t(std::atoll(argv[1])))
        return 1;
    const int first = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const int silentPercent = std::atoi(argv[4]);
    const int delayMs = std::atoi(argv[5]);
    const bool realtime = std::atoi(argv[6]) != 0;
    const int players = std::atoi(argv[7]);
    const quint16 port = quint16(std::atoi(argv[8]));
    const TReplies replies = std::string(argv[9]) == "real" ? TReplies::Real : TReplies::Short;

    void* memory = mmap(nullptr, sizeof(TFakeFigures), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
    if (memory == MAP_FAILED) {
        const std::string error = 'E' + ErrorText("mmap") + '\n';
        WriteAll(error.data(), error.size());
        return 1;
    }
    TFakeFigures& figures = *static_cast<TFakeFigures*>(memory);
    RaiseFileLimit(count + 64);
    try {
        TFakeGroup group(first, count, silentPercent, delayMs, realtime, players, port, figures, replies);
        const char ready = group.Realtime() ? 'R' : 'N';
        if (!WriteAll(&ready, 1))
            return 1;
        // Until the input ends: what comes on it is no order.
        for (;;) {
            char byte = 0;
            const ssize_t got = read(0, &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        const std::vector<int> lateness = group.Lateness();
        const quint64 size = lateness.size();
        return WriteAll(&size, sizeof size) && WriteAll(lateness.data(), lateness.size() * sizeof(int)) ? 0 : 1;
    } catch (const std::exception& error) {
        const std::string message = 'E' + std::string(error.what()) + '\n';
        WriteAll(message.data(), message.size());
        return 1;
    }
}
