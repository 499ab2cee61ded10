// Reading a reply of the largest size the HTTP client accepts (1 MiB): the
// strict reader against jsoncpp, side by side on the same texts, as a ratio.
//
//   build/<dir>/bench/trelvano_reply_bench [rounds]

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/json_grammar.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 1 MiB; every shape is built to about this size.
const std::size_t kReplyBytes = 1 << 20;

// A reply object whose members repeat item until the text nears 1 MiB.
std::string Reply(const std::string& item) {
    // Adds the item and a comma while the text plus another item and three more characters stays
    // below kReplyBytes. It then always ends with one more item and "]}", so the array never ends
    // in a comma.
    std::string text = "{\"ret\":0,\"id\":\"x\",\"data\":[";
    while (text.size() + item.size() + 3 < kReplyBytes) {
        text += item;
        text += ',';
    }
    text += item + "]}";
    return text;
}

// Builds the reader on every call, so its setup is part of each timed jsoncpp round. Comments and
// any text after the value make the parse fail.
bool JsoncppReads(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string message;
    return reader->parse(text.data(), text.data() + text.size(), &value, &message);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument, which the check below refuses with exit 2.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [rounds > 0]\n", argv[0]);
        return 2;
    }
    const struct {
        const char* what;
        std::string text;
    } shapes[] = {
        {"one long string", "{\"ret\":0,\"id\":\"" + std::string(kReplyBytes - 20, 'a') + "\"}"},
        {"strings with escapes", Reply("\"caf\\u00e9 \\\"x\\\" \xe7\xc3\xa7\\n\"")},
        {"numbers", Reply("-12345.678e-3")},
        {"small objects", Reply("{\"a\":1,\"b\":[true,null],\"c\":\"d\"}")},
    };
    for (const auto& shape : shapes) {
        Json::Value value;
        std::string error;
        // Both readers must accept each text before any timing, or the run exits 1. Only the
        // strict reader's message is printed, so it is empty when jsoncpp alone refused.
        if (!VORN::ParseStrictJson(shape.text.data(), shape.text.size(), &value, &error) ||
            !JsoncppReads(shape.text)) {
            std::fprintf(stderr, "%s: not read: %s\n", shape.what, error.c_str());
            return 1;
        }
        double strict = 0, jsoncpp = 0;
        // Alternating rounds, so that both see the same machine load.
        for (int r = 0; r < rounds; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            VORN::ParseStrictJson(shape.text.data(), shape.text.size(), &value, &error);
            strict += Seconds(t0);
            t0 = std::chrono::steady_clock::now();
            JsoncppReads(shape.text);
            jsoncpp += Seconds(t0);
        }
        // Volume read per reader: 20 rounds of a 1 MiB text make 20 MiB. Divided by each reader's
        // summed seconds it gives throughput; a last figure below 1 means the strict reader took
        // less time.
        const double mib = static_cast<double>(shape.text.size()) * rounds / (1 << 20);
        std::printf("%-22s strict %7.1f MiB/s  jsoncpp %7.1f MiB/s  strict/jsoncpp time %.2f\n", shape.what,
                    mib / strict, mib / jsoncpp, strict / jsoncpp);
    }
    return 0;
}
