// Build step: compresses every file of the built interface with Brotli and
// writes one C++ source holding them as byte arrays, with the CSP hashes of
// the script files. The output is rewritten only when its text changes, so an
// unchanged interface never recompiles.
//
//   deskwright-embed-assets <dist-dir> <output.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string compressed;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::string bytes(static_cast<std::size_t>(fs::file_size(p)), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read " + p.string());
    }
    return bytes;
}

std::string brotli(const std::string& in) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    if (out_size == 0) out_size = in.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::string csp_hash(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) {
        throw std::runtime_error("sha256 failed");
    }
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string generate(const std::vector<File>& files) {
    std::ostringstream o;
    o << "// Generated from the built interface by tools/embed_assets.cpp. Do not edit.\n"
         "#include \"webassets/embedded.hpp\"\n\n"
         "#include <array>\n\n"
         "namespace webassets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, " << files[i].compressed.size()
          << " stored\n";
        o << "constexpr unsigned char kFile" << i << "[] = {";
        const std::string& c = files[i].compressed;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 20 == 0) o << "\n   ";
            o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
        }
        o << "\n};\n\n";
    }
    o << "constexpr std::array<Asset, " << files.size() << "> kAssets{{\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "    {" << cpp_string(files[i].key) << ", kFile" << i << ", sizeof kFile" << i << "},\n";
    }
    o << "}};\n\n";
    std::vector<std::string> hashes;
    for (const File& f : files) {
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) hashes.push_back(csp_hash(f.bytes));
    }
    o << "constexpr std::array<std::string_view, " << hashes.size() << "> kScriptHashes{{\n";
    for (const std::string& h : hashes) o << "    " << cpp_string(h) << ",\n";
    o << "}};\n\n"
         "constexpr Table kTable{kAssets, kScriptHashes};\n\n"
         "}  // namespace\n\n"
         "const Table& embedded_table() { return kTable; }\n\n"
         "}  // namespace webassets\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: deskwright-embed-assets <dist-dir> <output.cpp>\n";
        return 2;
    }
    try {
        const fs::path root = argv[1];
        const fs::path output = argv[2];
        std::vector<File> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            File f;
            f.key = "/" + entry.path().lexically_relative(root).generic_string();
            f.bytes = read_file(entry.path());
            files.push_back(std::move(f));
        }
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
        if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; })) {
            throw std::runtime_error("the built interface has no index.html in " + root.string());
        }
        std::size_t raw = 0, stored = 0;
        for (File& f : files) {
            f.compressed = brotli(f.bytes);
            raw += f.bytes.size();
            stored += f.compressed.size();
        }
        const std::string text = generate(files);
        std::error_code ec;
        if (fs::exists(output, ec) && read_file(output) == text) {
            std::cout << "embedded interface unchanged (" << files.size() << " files)\n";
            return 0;
        }
        fs::create_directories(output.parent_path());
        const fs::path tmp = output.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, output);
        std::cout << "embedded " << files.size() << " interface files: " << raw << " bytes stored in " << stored
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "deskwright-embed-assets: " << e.what() << "\n";
        return 1;
    }
}
