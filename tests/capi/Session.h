#pragma once
// A connection over a scripted transport, with its error callback recorded.

#include "Vectors.h"

#include <ndi/Connection.h>
#include <ndi/ScriptedTransport.h>

#include <memory>

namespace capitest
{

struct Session
{
    explicit Session(ndi::TransportKind kind = ndi::TransportKind::Serial)
    {
        auto owned = std::make_unique<ndi::ScriptedTransport>(kind);
        script = owned.get();
        connection = ndi::openTransport(std::move(owned));
        calls.attach(connection);
    }
    ~Session() { ndi::close(connection); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends a command text as is and returns the reply text.
    std::string send(const std::string& text) { return ndi::command(connection, "%s", text.c_str()); }

    ndi::ScriptedTransport* script = nullptr;
    ndi::Connection* connection = nullptr;
    Calls calls;
};

} // namespace capitest
