/*
 * Opens a small window, attaches a D3D11 swap chain to it and presents cleared frames of changing
 * colour. open() must succeed before frame(), which uses the context, view and swap chain
 * unchecked. The destructor releases whatever open() managed to store.
 */
#include "d3d11_game.h"

#include <cstdio>
#include <initializer_list>

namespace kadenzo_test {

bool D3D11Game::open() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KadenzoD3D11Game";
    RegisterClassExW(&window_class);
    window_ =
        CreateWindowExW(0, window_class.lpszClassName, L"Kadenzo D3D11 game", WS_OVERLAPPEDWINDOW,
                        0, 0, 160, 120, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window_ == nullptr) {
        std::printf("CreateWindowEx failed: %lu\n", GetLastError());
        return false;
    }
    ShowWindow(window_, SW_SHOWNOACTIVATE);

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = 128;
    desc.BufferDesc.Height = 96;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = window_;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    const HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0,
                                                     nullptr, 0, D3D11_SDK_VERSION, &desc,
                                                     &swap_chain_, &device_, nullptr, &context_);
    if (FAILED(hr)) {
        std::printf("D3D11CreateDeviceAndSwapChain failed: 0x%08lx\n",
                    static_cast<unsigned long>(hr));
        return false;
    }
    // Buffer 0 is the one D3D11 draws to under this swap effect, so one view serves every frame.
    ID3D11Texture2D* back_buffer = nullptr;
    if (FAILED(swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(&back_buffer))) ||
        FAILED(device_->CreateRenderTargetView(back_buffer, nullptr, &target_))) {
        std::printf("cannot make a render target of the back buffer\n");
        return false;
    }
    // The view holds its own reference to the texture.
    back_buffer->Release();
    return true;
}

D3D11Game::~D3D11Game() {
    // A pointer is still null where open() stopped early. The window goes last, as the swap chain
    // presents into it.
    for (IUnknown* p : std::initializer_list<IUnknown*>{target_, context_, swap_chain_, device_}) {
        if (p != nullptr) {
            p->Release();
        }
    }
    if (window_ != nullptr) {
        DestroyWindow(window_);
    }
}

bool D3D11Game::frame() {
    MSG msg;
    // Returns at once when no message waits. It reads the calling thread's queue only, so the
    // window is served when this runs on the thread that called open().
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    ++frame_count_;
    // Cycles through 64 shades: frame 16 gives 0.25, frame 63 about 0.98, and frame 64 wraps to 0.
    const float shade = static_cast<float>(frame_count_ % 64) / 64.0f;
    const float colour[4] = {shade, 0.25f, 1.0f - shade, 1.0f};
    context_->OMSetRenderTargets(1, &target_, nullptr);
    context_->ClearRenderTargetView(target_, colour);
    // Success includes status codes such as DXGI_STATUS_OCCLUDED, so a hidden window does not
    // count as a failure.
    return SUCCEEDED(swap_chain_->Present(0, 0));
}

}  // namespace kadenzo_test
