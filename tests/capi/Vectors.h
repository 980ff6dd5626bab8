#pragma once
// Loading the protocol vectors and turning their hex and text into bytes.

#include <ndi/Connection.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace capitest
{

using nlohmann::json;

inline json loadVectors(const std::string& file)
{
    std::ifstream in(std::string(ZNDI_TEST_DATA_DIR) + "/protocol-vectors/" + file);
    if (!in)
    {
        throw std::runtime_error("cannot read vector file " + file);
    }
    return json::parse(in);
}

// The "cases" array of a vector file (by value, so that a range-for over it is safe).
inline json cases(const std::string& file)
{
    return loadVectors(file)["cases"];
}

inline std::string fromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const void* data, std::size_t size)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
    {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xF];
    }
    return out;
}

// The exact reply bytes of a case (or exchange).
inline std::string replyBytes(const json& c)
{
    if (c.contains("reply_hex"))
    {
        return fromHex(c["reply_hex"].get<std::string>());
    }
    return c.value("reply_text", std::string());
}

// Every error callback call of a connection.
struct Calls
{
    std::vector<std::pair<int, std::string>> calls;
    static void record(int code, const char* text, void* user)
    {
        static_cast<Calls*>(user)->calls.emplace_back(code, text ? text : "");
    }
    void attach(ndi::Connection* c) { ndi::setErrorCallback(c, &Calls::record, this); }
    int count() const { return static_cast<int>(calls.size()); }
    int last() const { return calls.empty() ? 0 : calls.back().first; }
};

constexpr int code(ndi::CommError e)
{
    return static_cast<int>(e);
}

} // namespace capitest
