/*
 * Relays one Unix-socket client at a time to an upstream socket, holding back what the client
 * sends and letting replies through. A background thread accepts a client, connects upstream for
 * it and stays with that pair until one side is finished. Bytes from the client collect in a
 * buffer, are cut into whole Wayland messages and go on as the shared counters permit; descriptors
 * travel beside the bytes in both directions. The stopping flag ends the loops, and the destructor
 * joins the thread before it releases the socket.
 */
#include "SteppedProxy.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace VelmoraTest {
    namespace {
        sockaddr_un Address(const std::string& path) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A path exactly as long as sun_path is refused too, because the terminating null
            // needs the last byte.
            if (path.size() >= sizeof address.sun_path) {
                throw std::runtime_error("socket path too long: " + path);
            }
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            return address;
        }

        // One read with the descriptors that came along; false when the peer is gone.
        bool Receive(int from, std::vector<std::uint8_t>& bytes, std::vector<int>& fds) {
            std::uint8_t buffer[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
            // Zero means the peer closed its end and a negative value an error; callers treat both
            // alike.
            if (got <= 0) {
                return false;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // cmsg_len counts the header as well, so that is taken off first: with 4-byte
                    // ints, two descriptors leave 8 bytes, giving 2.
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
                    fds.insert(fds.end(), received, received + count);
                }
            }
            return true;
        }

        // Takes over the descriptors: they are closed and the list emptied whether or not sending
        // worked, since the kernel gives the receiver its own duplicates. A partial write counts
        // as failure, and MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE
        // that would end the process.
        bool Send(int to, const std::uint8_t* bytes, std::size_t size, std::vector<int>& fds) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
            iovec io{const_cast<std::uint8_t*>(bytes), size};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            if (!fds.empty()) {
                message.msg_control = control;
                message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
                std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
            }
            const bool sent = sendmsg(to, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
            for (int fd : fds) {
                close(fd);
            }
            fds.clear();
            return sent;
        }
    } // namespace

    SteppedProxy::SteppedProxy(std::string listenPath, std::string upstreamPath)
        : listenPath(std::move(listenPath)), upstreamPath(std::move(upstreamPath)) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(this->listenPath);
        // bind fails if the path already exists, for instance as a socket file left by an earlier
        // run.
        unlink(this->listenPath.c_str());
        if (listener < 0 ||
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            throw std::runtime_error("stepped proxy: cannot listen on " + this->listenPath);
        }
        // Started last, as the thread uses the listener at once.
        thread = std::thread([this] { Serve(); });
    }

    SteppedProxy::~SteppedProxy() {
        stopping = true;
        thread.join();
        close(listener);
        unlink(listenPath.c_str());
    }

    void SteppedProxy::Serve() {
        while (!stopping) {
            pollfd waiting{listener, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping; a bare accept would block until a
            // client came.
            if (poll(&waiting, 1, 50) == 1) {
                Pass(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
    }

    void SteppedProxy::Pass(int client) {
        const int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(upstreamPath);
        if (client < 0 || upstream < 0 ||
            connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(client);
            close(upstream);
            return;
        }
        std::vector<std::uint8_t> requests;
        std::vector<int> requestFds, eventFds;
        bool clientGone = false;
        while (!stopping) {
            pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            poll(both, clientGone ? 0 : 2, 50);
            if (both[1].revents & (POLLIN | POLLHUP)) {
                std::vector<std::uint8_t> events;
                if (!Receive(upstream, events, eventFds) ||
                    (!clientGone && !Send(client, events.data(), events.size(), eventFds))) {
                    break;
                }
            }
            if (!clientGone && (both[0].revents & (POLLIN | POLLHUP))) {
                // A departed client's buffered requests are kept and still passed on below.
                clientGone = !Receive(client, requests, requestFds);
            }
            // Whole messages, one at a time: the size is in the upper half of the second word.
            while (requests.size() >= 8) {
                std::uint32_t word;
                std::memcpy(&word, requests.data() + 4, 4);
                // For example, a word of 0x000C0001 gives a size of 12 bytes, header included.
                const std::size_t size = word >> 16;
                if (size < 8 || requests.size() < size) {
                    break;
                }
                // The limit starts afresh for each message. With allowed at 1 and passed at 0 the
                // first message goes at once, and the second waits for allowed to reach 2.
                const auto until = std::chrono::steady_clock::now() + bound;
                while (allowed <= passed && !stopping && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // Descriptors collected so far go with the first message sent; Wayland receivers
                // queue them in order, so arriving early does no harm.
                if (!Send(upstream, requests.data(), size, requestFds)) {
                    clientGone = true;
                    // With the buffer empty, the check after this loop ends the connection.
                    requests.clear();
                    break;
                }
                // Counted only after sending, so a test that sees the number rise knows the
                // message was handed to the upstream socket.
                passed++;
                requests.erase(requests.begin(), requests.begin() + static_cast<long>(size));
            }
            if (clientGone && requests.size() < 8) {
                break; // everything passed on: the client's connection may end
            }
        }
        close(client);
        close(upstream);
    }
} // namespace VelmoraTest
