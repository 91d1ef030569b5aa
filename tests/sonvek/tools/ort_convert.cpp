// Writes an ONNX model in ONNX Runtime's own ".ort" format: ort_convert IN.onnx OUT.ort
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.onnx OUT.ort\n", argv[0]);
    // Wrong usage exits with 2, a failed conversion with 1, so a build script can tell them apart.
    return 2;
  }
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_convert");
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_BASIC);
    options.AddConfigEntry("session.save_model_format", "ORT");
    options.SetOptimizedModelFilePath(argv[2]);
    // Creating the session is the conversion: ONNX Runtime loads the input, optimizes it and
    // writes the result to the path set above. No inference is needed.
    Ort::Session session(env, argv[1], options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ort_convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
