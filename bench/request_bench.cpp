// Throughput of the two costly steps of a parcel notice with photos:
// reading a photo as Base64 and serialising the request that carries it.
//
//   build/<dir>/bench/trelvano_bench [MiB per photo] [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <json/value.h>

#include "platform/file.h"
#include "platform/http_client.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 5;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [MiB per photo > 0] [rounds > 0]\n", argv[0]);
        return 2;
    }
    const std::string path = "/tmp/trelvano-bench-photo.bin";
    {
        std::mt19937 random(42);
        std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    auto start = std::chrono::steady_clock::now();
    std::size_t encoded = 0;
    for (int i = 0; i < rounds; ++i) encoded += VORN::sFile::ReadBinaryToBase64String(path).length();
    double read = Seconds(start);

    std::map<std::string, Json::Value> request;
    request["msgtext"] = "Encomenda";
    Json::Value photos(Json::arrayValue);
    Json::Value photo(Json::objectValue);
    photo["data"] = VORN::sFile::ReadBinaryToBase64String(path).str();
    for (int i = 0; i < 3; ++i) photos.append(photo);
    request["anexos"] = photos;
    start = std::chrono::steady_clock::now();
    std::size_t serialised = 0;
    for (int i = 0; i < rounds; ++i) serialised += VORN::HttpClient::SerializeBody(request).size();
    double write = Seconds(start);

    std::remove(path.c_str());
    std::printf("Base64 read:   %.1f MiB/s of file (%d x %ld MiB, %zu bytes out)\n", rounds * mib / read, rounds,
                mib, encoded);
    std::printf("serialisation: %.1f MiB/s of body (%d x %.1f MiB)\n", serialised / write / (1 << 20), rounds,
                serialised / rounds / double(1 << 20));
    return 0;
}
