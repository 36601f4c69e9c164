// A fresh temporary directory that a test works in; removed with everything in it.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

struct TempDir {
    std::filesystem::path path;
    std::filesystem::path previous;
    explicit TempDir(bool enter = true) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "torvek-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
        if (enter) {
            previous = std::filesystem::current_path();
            std::filesystem::current_path(path);
        }
    }
    ~TempDir() {
        if (!previous.empty()) std::filesystem::current_path(previous);
        std::error_code ec;
        make_removable(path);
        std::filesystem::remove_all(path, ec);
    }
    // Every folder below, however a test left it (read-only, no search bit), opened up to
    // its owner so that an ordinary user can remove what is in it.
    static void make_removable(const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec)) make_removable(e.path());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories((path / name).parent_path());
        std::ofstream(path / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path / name); }
};
