// Tesseract runs its network layers under OpenMP with a fixed team of four; on a busy machine the spinning
// team slows a recognition down many times over. Each recognition keeps its OpenMP work on its own thread
// (the setting belongs to the calling thread, so every entry into Tesseract makes it).
#pragma once

extern "C" void omp_set_num_threads(int count);
extern "C" void omp_set_dynamic(int enabled);

namespace tessaril::extraction {

inline void keepRecognitionOnThisThread() {
    omp_set_dynamic(1);
    omp_set_num_threads(1);
}

}  // namespace tessaril::extraction
