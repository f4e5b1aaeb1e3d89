module;
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
module Velmora.Asset:AssimpLog_impl;

// Assimp logs through its DefaultLogger, a null logger unless a program makes one, but parts of
// it write to std::cerr on their own (the OpenGEX reader's DDL parser, for one): such lines would
// come before a program's own report of the failure. While one of these lives, what goes to
// std::cerr and std::clog is kept instead and given with the error, if there is one. The streams
// are the process's: loads on several threads take turns, and what another thread writes to them
// meanwhile is kept too.
namespace Velmora {
    class AssimpLog {
    public:
        AssimpLog();
        ~AssimpLog();
        AssimpLog(const AssimpLog&) = delete;
        AssimpLog& operator=(const AssimpLog&) = delete;

        // reason, followed by what Assimp wrote, on the same line.
        std::string WithMessages(const std::string& reason) const;

    private:
        std::unique_lock<std::mutex> turn;
        std::ostringstream kept;
        std::streambuf* cerr;
        std::streambuf* clog;
    };
} // namespace Velmora

namespace Velmora {
    namespace {
        std::mutex& StreamTurn() {
            static std::mutex turn;
            return turn;
        }
    } // namespace

    AssimpLog::AssimpLog()
        : turn(StreamTurn()), cerr(std::cerr.rdbuf(kept.rdbuf())),
          clog(std::clog.rdbuf(kept.rdbuf())) {}

    AssimpLog::~AssimpLog() {
        std::cerr.rdbuf(cerr);
        std::clog.rdbuf(clog);
    }

    std::string AssimpLog::WithMessages(const std::string& reason) const {
        std::string messages = kept.str();
        for (char& c : messages) {
            c = c == '\n' || c == '\r' ? ' ' : c;
        }
        while (!messages.empty() && messages.back() == ' ') {
            messages.pop_back();
        }
        return messages.empty() ? reason : reason + " (Assimp: " + messages + ")";
    }
} // namespace Velmora
