// SSH session throughput and keystroke latency against a private OpenSSH server on 127.0.0.1.
//
// Throughput: the server writes N bytes of zeros on the session's pseudo-terminal; the worker
// passes them through its output queue to a consumer that only takes chunks (and, without a goal,
// to one that feeds every chunk into the terminal screen as the session page does). Reference in
// the same run: the OpenSSH client reading the same command's output on a pseudo-terminal
// (`ssh -tt`), with the same cipher, into /dev/null.
//
// Latency: one byte sent, the same byte seen coming back from `cat` on a raw terminal, 1,000
// times; p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ssh/session.hpp"
#include "ssh_server.hpp"

namespace {

using namespace remote;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unique_ptr<SshSession> connect(testing::SshServer& server,
                                    const std::filesystem::path& trust) {
    const auto [algorithm, fingerprint] = server.host_key_fingerprint("ed25519");
    (void)trust_host_key(trust, "127.0.0.1", server.port(), {algorithm, fingerprint});
    auto session = start_ssh_session({.host = "127.0.0.1",
                                      .user = server.user(),
                                      .known_hosts = trust,
                                      .credentials = SshKeyFile{server.client_key(), std::nullopt},
                                      .port = server.port()});
    if (!session) return nullptr;
    for (int i = 0; i < 1000 && ssh_status(**session).kind == SessionStatus::Kind::Connecting; ++i)
        std::this_thread::sleep_for(10ms);
    if (ssh_status(**session).kind != SessionStatus::Kind::Connected) {
        std::fprintf(stderr, "ssh_bench: %s\n", ssh_status(**session).message.c_str());
        return nullptr;
    }
    // Let the shell settle and take what it printed.
    std::this_thread::sleep_for(300ms);
    while ((*session)->output.try_recv()) {}
    return std::move(*session);
}

// Seconds for `total` bytes of the command's output to come through the queue.
double worker_seconds(testing::SshServer& server, const std::filesystem::path& trust,
                      std::size_t total, bool feed_screen) {
    auto session = connect(server, trust);
    if (!session) return -1;
    const std::string command = "head -c " + std::to_string(total) + " /dev/zero; exit\r";
    const auto start = Clock::now();
    (void)send_ssh_input(*session, bytes_of(command));
    // The consumer takes whatever has arrived, then looks again a millisecond later, as a frame
    // loop would (only much more often).
    std::size_t received = 0;
    bool open = true;
    while (open && received < total) {
        for (;;) {
            auto chunk = session->output.try_recv();
            if (!chunk) {
                open = chunk.error() != RecvError::closed;
                break;
            }
            received += chunk->size();
            if (feed_screen) session->screen.feed(*chunk);
        }
        if (received < total) std::this_thread::sleep_for(1ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return received >= total ? seconds : -1;
}

double openssh_seconds(testing::SshServer& server, const std::string& cipher, std::size_t total) {
    const std::string command =
        "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "LogLevel=ERROR "
        "-o BatchMode=yes -i " +
        server.client_key().string() + " -p " + std::to_string(server.port()) + " -c " + cipher +
        " -tt " + server.user() + "@127.0.0.1 'head -c " + std::to_string(total) +
        " /dev/zero' > /dev/null 2>&1 < /dev/null";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

void keystrokes(testing::SshServer& server, const std::filesystem::path& trust) {
    auto session = connect(server, trust);
    if (!session) return;
    (void)send_ssh_input(*session, bytes_of("stty -echo -icanon; exec cat\r"));
    std::this_thread::sleep_for(300ms);
    while (session->output.try_recv()) {}
    std::vector<double> micros;
    for (int i = 0; i < 1000; ++i) {
        const char key = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        (void)send_ssh_input(*session, bytes_of(std::string_view(&key, 1)));
        bool seen = false;
        while (!seen) {
            auto chunk = session->output.recv();
            if (!chunk) return;
            session->screen.feed(*chunk);
            seen = std::find(chunk->begin(), chunk->end(), static_cast<std::uint8_t>(key)) !=
                   chunk->end();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("keystroke round trip p50 %.0f us, p99 %.0f us (%zu keys)\n",
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000'000;
    for (const std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
        std::string why;
        auto server = testing::SshServer::start(why, "Ciphers " + cipher);
        if (!server) {
            std::fprintf(stderr, "ssh_bench: the test server did not start: %s\n", why.c_str());
            return 1;
        }
        const auto trust = server->dir() / "trust" / "known-hosts.json";
        std::filesystem::create_directories(trust.parent_path());
        std::filesystem::permissions(trust.parent_path(), std::filesystem::perms(0700));
        const double worker = worker_seconds(*server, trust, total, false);
        const double openssh = openssh_seconds(*server, cipher, total);
        const double screen = worker_seconds(*server, trust, total, true);
        if (worker <= 0 || openssh <= 0 || screen <= 0) {
            std::fprintf(stderr, "ssh_bench: a run failed (%s)\n", cipher.c_str());
            return 1;
        }
        const double mb = static_cast<double>(total) / 1e6;
        std::printf("with the terminal screen fed: %.0f MB/s (%s)\n", mb / screen, cipher.c_str());
        if (cipher == "chacha20-poly1305@openssh.com") keystrokes(*server, trust);
        std::printf("ratio %.2f (worker %.0f MB/s, openssh %.0f MB/s, cipher %s)\n",
                    openssh / worker, mb / worker, mb / openssh, cipher.c_str());
    }
    return 0;
}
