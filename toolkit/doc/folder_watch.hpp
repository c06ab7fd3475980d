// Watches a store folder for files that other devices' sync engines write or replace, and calls
// back (on its own thread, named "mavo-doc-watch") after each burst of changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "toolkit/doc/document.hpp"

namespace mavo_ui::persist {

class FolderWatch {
  public:
    // `on_change` runs on the watch thread: keep it short (set a flag, wake the loop).
    static doc::Result<std::unique_ptr<FolderWatch>> start(const std::filesystem::path& folder,
                                                           std::function<void()> on_change);
    ~FolderWatch();  // stops and joins the thread
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

  private:
    FolderWatch(int inotify_fd, int stop_fd) : inotify_fd_(inotify_fd), stop_fd_(stop_fd) {}
    void run(std::function<void()> on_change);

    int inotify_fd_;
    int stop_fd_;
    std::thread thread_;
};

}  // namespace mavo_ui::persist
