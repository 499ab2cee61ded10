/*
 * Turns a request map into one JSON text in ascending key order, with inline photos and the text
 * member handled apart, and builds the members every sender shares. WriteRequestBody hands
 * JsonTextWriter::Write a lambda that emits the object member by member. WritePhoto emits each
 * photo object with its Base64 data placed among the members by key order. Each photo's bytes are
 * released once the writer is on its writing pass. BaseRequest gives the map that senders extend
 * before its body is written.
 */
#include "messages/request_body.h"

#include <algorithm>
#include <cstring>

namespace {

// One photo object: its members in key order with data in its place.
void WritePhoto(VORN::JsonTextWriter& w, InlinePhoto& photo) {
    static const char kData[] = "data";
    bool first = true;
    bool dataDone = false;
    auto writeData = [&] {
        if (!first) w.Raw(',');
        first = false;
        w.Raw("\"data\":", 7);
        w.Base64(photo.photo.bytes, photo.photo.size);
        dataDone = true;
        // Releasing during the sizing pass would leave the writing pass no bytes to encode.
        if (w.Writing()) photo.photo.Release();
    };
    w.Raw('{');
    for (auto it = photo.members.begin(); it != photo.members.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        const std::size_t length = static_cast<std::size_t>(end - name);
        // Comparing the shared prefix and then the lengths gives byte order: "dat" sorts before
        // data and "database" after it.
        const int order = std::string::traits_type::compare(name, kData, std::min(length, sizeof kData - 1));
        const bool isData = order == 0 && length == sizeof kData - 1;
        if (isData) continue;
        if (!dataDone && (order > 0 || (order == 0 && length > sizeof kData - 1))) writeData();
        if (!first) w.Raw(',');
        first = false;
        // The member's own bytes: the body writer checks that both passes
        // see the same strings.
        w.String(name, length);
        w.Raw(':');
        w.Value(*it);
    }
    // With no members, or all sorting before data, data is written last.
    if (!dataDone) writeData();
    w.Raw('}');
}

}  // namespace

bool WriteRequestBody(const RequestMap& request, InlinePhotos* photos, VORN::TextBuffer* out,
                      const BodyLayout& layout) {
    // Without a photo list or a photos key, photosDone starts true and no member is skipped.
    const bool withPhotos = photos != nullptr && layout.photosKey != nullptr;
    const std::string key = withPhotos ? layout.photosKey : "";
    const std::string textKey = layout.textKey != nullptr ? layout.textKey : "";
    return VORN::JsonTextWriter::Write(
        [&](VORN::JsonTextWriter& w) {
            bool first = true;
            bool photosDone = !withPhotos;
            auto member = [&](const std::string& name) {
                if (!first) w.Raw(',');
                first = false;
                w.String(name);
                w.Raw(':');
            };
            auto writePhotos = [&] {
                member(key);
                w.Raw('[');
                for (std::size_t i = 0; i < photos->size(); ++i) {
                    if (i > 0) w.Raw(',');
                    WritePhoto(w, (*photos)[i]);
                }
                w.Raw(']');
                photosDone = true;
            };
            w.Raw('{');
            for (const auto& m : request) {
                if (!photosDone && m.first == key) continue;
                // The array goes just before the first larger key, e.g. anexos before appname.
                if (!photosDone && m.first > key) writePhotos();
                member(m.first);
                const Json::Value& value = m.second;
                // A msgtext that is already a string goes out as an ordinary string.
                if (layout.textKey != nullptr && m.first == textKey && (value.isObject() || value.isArray())) {
                    w.ValueAsText(value);
                } else {
                    w.Value(value);
                }
            }
            if (!photosDone) writePhotos();
            w.Raw('}');
        },
        out);
}

int BuildNumber() {
    return 2104161432;
}

RequestMap BaseRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int msgtype, int vid) {
    RequestMap request;
    request["build"] = BuildNumber();
    request["vid"] = vid;
    request["cmsgid"] = queueRow.GetInt("id");
    request["clienteid"] = context.clientId;
    request["msgtype"] = msgtype;
    request["dtcriacao"] = queueRow.GetString("dtcriacao").str();
    request["appname"] = "trelvano";
    return request;
}
