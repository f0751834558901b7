// How close the simulated mainframe comes to the physical limit of its bus: the round trip of
// one request (header out, 512-byte reply in) and a firmware upload, against the same frames
// bounced by a bare echo on a Unix socket pair. Prints times per round trip and the ratios.
#include "message_codes.h"
#include "sim_host.h"
#include "temp_folder.h"

#include <korax3300sim/simulator.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace korax3300sim;
using namespace korax3300sim::testing;
using Clock = std::chrono::steady_clock;

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// The limit: the same three frames (512-byte header out, 4-byte request, 512-byte data back)
// through a socket pair whose other end does nothing but answer.
double RawRoundTripUs(int rounds) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echo([fd = sv[1], rounds] {
        std::vector<uint8_t> in(8 + 512 + 8 + 4), out(8 + 512, 0);
        for (int i = 0; i < rounds; ++i) {
            if (!ReadAll(fd, in.data(), in.size()) || !WriteAll(fd, out.data(), out.size())) return;
        }
    });
    std::vector<uint8_t> req(8 + 512 + 8 + 4, 0), rep(8 + 512);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        WriteAll(sv[0], req.data(), req.size());
        ReadAll(sv[0], rep.data(), rep.size());
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return us;
}

}  // namespace

int main() {
    const int rounds = 20000;
    TempFolder tmp;
    SimulatorOptions o;
    o.folder = tmp / "bus";
    o.log = [](std::string_view) {};
    o.mainframes.push_back({});
    std::string error;
    auto sim = Simulator::Start(std::move(o), &error);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    SocketHost host(tmp / "bus/IES0000001.sock");
    host.Read(2000);

    double raw = RawRoundTripUs(rounds);

    HeaderBlock info = Request(kCodeReadInfo);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        host.SendHeader(info);
        if (!host.ReadMessage()) return 1;
    }
    double request = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;

    std::vector<uint8_t> image = ImageStream(2 * 1024 * 1024, FirmwareVersion{3, 0, 1}.Packed());
    t0 = Clock::now();
    int blocks = UploadImage(host, image);
    double upload = std::chrono::duration<double>(Clock::now() - t0).count();
    double perBlock = upload * 1e6 / blocks;

    std::printf("raw socket round trip (limit)     %8.2f us\n", raw);
    std::printf("information request round trip    %8.2f us   ratio %.2f\n", request, request / raw);
    std::printf("firmware block round trip         %8.2f us   ratio %.2f\n", perBlock, perBlock / raw);
    std::printf("firmware upload of %zu bytes      %8.3f s    (%.1f MB/s, %d blocks)\n", image.size(), upload,
                image.size() / upload / 1e6, blocks);
    return 0;
}
