// A window for measuring the event loop's idle cost: it paints one unchanging frame and, with
// the argument "animate", keeps an animation pending forever (as the application does while a
// session is live). See scripts/measure-idle-cpu.sh.
#include <string_view>

#include "toolkit/ui/launcher.hpp"
#include "toolkit/ui/style.hpp"

namespace {

class Probe final : public mavo_ui::App {
  public:
    explicit Probe(bool animate) : animate_(animate) {}
    std::string_view type_name() const override { return "IdleProbe"; }
    void layout(mavo_ui::Rect content) override { content_ = content; }
    void paint(mavo_ui::Frame& frame) override {
        const auto& colors = mavo_ui::tokens::colors::colors();
        mavo_ui::chrome::shell::panel_ground(frame.scene, content_);
        for (int row = 0; row < 20; ++row) {
            const float y = 20 + 36.0f * static_cast<float>(row);
            mavo_ui::surface::card(frame.scene, {20, y, 600, 30}, 8, colors.card);
            frame.text.draw_text(frame.scene, "An unchanging row of text", colors.text, {32, y + 6},
                                 14);
        }
        redraw_ = false;
    }
    bool redraw_needed() const override { return redraw_; }
    bool animation_pending() const override { return animate_; }

  private:
    bool animate_;
    bool redraw_ = true;
    mavo_ui::Rect content_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool animate = argc > 1 && std::string_view(argv[1]) == "animate";
    mavo_ui::AppDescriptor descriptor;
    descriptor.app_id = "org.remote.idleprobe";
    descriptor.title = "Idle probe";
    descriptor.construct = [animate] { return std::make_unique<Probe>(animate); };
    mavo_ui::launch::run_or_exit(std::move(descriptor));
}
