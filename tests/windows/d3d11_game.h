// A game's window and D3D11 swap chain, as the Windows test programs present
// with: each frame clears the back buffer and presents with Present(0, 0), so
// that nothing but a cap limits the rate.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

#include <cstdint>

namespace kadenzo_test {

class D3D11Game {
  public:
    D3D11Game() = default;
    ~D3D11Game();
    D3D11Game(const D3D11Game&) = delete;
    D3D11Game& operator=(const D3D11Game&) = delete;

    // Makes the window, the device and the swap chain; false, with the reason
    // printed, where there is no display or driver for them.
    bool open();

    // One frame: keeps the window responsive, clears, presents without vsync.
    // False when Present fails.
    bool frame();

  private:
    HWND window_ = nullptr;
    IDXGISwapChain* swap_chain_ = nullptr;
    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    ID3D11RenderTargetView* target_ = nullptr;
    std::uint64_t frame_count_ = 0;
};

}  // namespace kadenzo_test
