#pragma once
// The body of the outbound message request shared by every sender: the
// request map with the keys every sender sets alike, and its JSON text as
// the endpoint expects it, photos streamed in as Base64.

#include <json/value.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "context/vivovi.h"
#include "platform/json_text.h"
#include "utils/DataReader.h"

namespace VORN {
class vorn_vivovi;
}  // namespace VORN

// Request keys mapped to their JSON values; std::map keeps the members in
// ascending byte order of their keys, as the endpoint expects them.
using RequestMap = std::map<std::string, Json::Value>;

// A photo that travels inline: its members other than data, and its bytes,
// which go into the body as the Base64 text of data without any copy
// in between.
struct InlinePhoto {
    Json::Value members;  // an object without "data"
    VORN::StoredPhoto photo;
};
using InlinePhotos = std::vector<InlinePhoto>;

// Where a request's body differs from its map.
struct BodyLayout {
    // The member that carries the photos handed to WriteRequestBody.
    const char* photosKey = "anexos";
    // A member of this name holding an object or array goes out as the
    // string of its compact JSON text (the notice document in msgtext).
    const char* textKey = "msgtext";
};

// The body of request, written once into *out, sized in advance. Every
// member goes out as HttpClient::SerializeBody writes it, except that the
// text member, when it holds an object or array, goes out as the string of
// that value's compact text (serialised once, straight into the body), and
// that with photos the photos member (a request member of that name is not
// written) is the array of the photos' objects, each with data set to the
// Base64 text of its bytes. Each photo's bytes are released as soon as they
// are written, so they and their Base64 text are not held at once. true on
// success; false (out emptied) when the memory cannot be had.
bool WriteRequestBody(const RequestMap& request, InlinePhotos* photos, VORN::TextBuffer* out,
                      const BodyLayout& layout = BodyLayout());

// The program's build number sent in every request.
int BuildNumber();

// The keys every sender sets alike: build, vid, cmsgid (the queue row's
// id), clienteid, msgtype, dtcriacao (the queue row's text) and appname.
RequestMap BaseRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int msgtype, int vid);
