// Entry point: describe Remote to the toolkit's launcher and hand over control.
#include "app/launch.hpp"

int main() {
    remote::ui::launch::run_or_exit(remote::remote_descriptor());
}
