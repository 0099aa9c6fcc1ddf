#pragma once

#include "runtime/ModelConfig.hpp"
#include "runtime/SafeTensors.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tessaril::runtime {

class ComputePool;

// A linear layer y = x W^T (+ bias) whose weight is either MLX-quantised (kept in the loaded file, with
// bfloat16 scales and biases read in place and other types widened to floats) or dense floats (copied
// out of the file as 32-bit floats).
class Linear {
public:
    Linear() = default;

    // Loads "<prefix>.weight" (and "<prefix>.scales"/"<prefix>.biases" when quantised, "<prefix>.bias"
    // when `withBias`). The weight must have `outFeatures` rows and `inFeatures` columns.
    static Linear load(const WeightStore& weights, const std::string& prefix, const QuantizationSpec& spec, int64_t outFeatures,
                       int64_t inFeatures, bool withBias);

    int64_t outFeatures() const { return out_; }
    int64_t inFeatures() const { return in_; }
    bool quantized() const { return quant_.bits != 0; }
    // Keeps this layer's token-block products on floats where the processor would run them on 16-bit
    // integers (or, for dense weights, on values taken to 16 bits, denseMatMulBf16): for a model
    // whose results must not move by the activations' rounding.
    void keepFloatTokenBlocks() { floatTokenBlocks_ = true; }
    // Keeps a dense weight also in the float tile's row panels, made once as the products first
    // need them, where the table has such panels: short token blocks (a search query's few dozen
    // tokens) then skip laying out their rows, which costs them about as much as the products; the
    // panels take as much memory again as the weight. For models whose short blocks matter.
    void keepFloatPanels() { keepFloatPanels_ = true; }
    // Runs up to `tokens` tokens (at least the default 4) through the row products, each slice of
    // rows read once for all of them, instead of token blocks, whose tiles take 16 tokens at a time:
    // for a layer stepped with a few hypotheses at once (a beam of five), where most of a tile would
    // be padding and its rows are laid out for it on every product.
    void keepRowProductsUpTo(int64_t tokens) { rowTokens_ = std::max<int64_t>(4, tokens); }
    // Bytes a single matrix-vector product reads from the weight.
    size_t weightBytes() const;
    // Quantises this layer's dense float weight in memory, once, into the layout of MLX's affine
    // quantisation at `bits` (4 or 8) in groups of `groupSize` values of a row (a multiple of 32
    // dividing the input size): per group the bias b is the smallest value and the scale s = (largest -
    // b) / (2^bits - 1), every weight becomes round((w - b) / s), so it reads back within s / 2 of
    // itself. The products then run on the quantised kernels; the float weight is dropped. The bias
    // and the token-block settings stay. Rows are quantised in parallel on `pool` when given.
    void quantize(int bits, int groupSize, ComputePool* pool = nullptr);

    // Quantises this layer's dense float weight in memory, once, into signed 8-bit levels with one
    // scale per row (kernels::Int8RowsView: 7-bit levels, round(w / s) with s = max|w| / 63), for
    // products on integers: every token's values are taken on the fly to 8 unsigned bits (its range in
    // 255 steps), and the products sum unsigned-by-signed bytes exactly before one scaling a row. For
    // layers over long blocks of tokens, bound by arithmetic (an encoder's). Every product of the layer
    // (forward, forwardTogether) then runs so; the float weight is dropped, the bias stays. Rows are
    // quantised in parallel on `pool` when given.
    void quantizeToInt8Rows(ComputePool* pool = nullptr);
    bool int8Rows() const { return int8_.panels != nullptr; }

    // y[t * outFeatures + o] for `tokens` rows of x (each inFeatures values).
    void forward(const float* x, int64_t tokens, float* y, ComputePool& pool) const;
    // A step applied to finished outputs in place: rows [r0, r1) of tokens [t0, t1), token t's
    // outputs at y + t * ldy. It must treat every value on its own (an activation).
    using Finish = std::function<void(float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1)>;
    // The product followed by `finish`; token blocks apply it in the same tasks, while the outputs
    // they wrote are still in the core's cache, and need no loop of their own for it.
    void forward(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish& finish) const;
    // Several layers applied to the same input rows, their outputs in `outputs` (one per layer). A
    // single token, or a block of tokens, runs as one parallel loop over the rows of all layers (layers
    // on 8-bit rows of one input size: the input quantised once, one loop over all their rows).
    static void forwardTogether(std::initializer_list<const Linear*> linears, const float* x, int64_t tokens,
                                std::initializer_list<float*> outputs, ComputePool& pool);
    // Token blocks with the input packed by the caller: a step that writes the input can lay it out
    // for the products as it goes, and the products need no packing loop of their own.
    // Whether `tokens` rows go through token blocks on this processor (more than a few, vector kernels).
    static bool packsTokens(int64_t tokens);
    // Floats of a packed input of `tokens` rows of `cols` values.
    static int64_t packedFloats(int64_t tokens, int64_t cols);
    // Tokens a pack group holds: a packing step owns whole groups of tokens (or the last, partial one).
    static int64_t packGroupTokens();
    // What a packed input holds: all of the table's layout, or only what the products on values
    // taken to 16 bits read (dense layers that do not keep float token blocks, on a table with such
    // a product), which takes less to pack.
    enum class Packing { whole, sixteenBit };
    // The packing every one of `linears` reads from: sixteenBit where all of them take the 16-bit
    // products and the table packs for them alone.
    static Packing packingFor(std::initializer_list<const Linear*> linears);
    // Packs columns [c0, c1) of tokens [t0, t1) of x (token t at x + t * ldx; `tokens` in all, `cols`
    // columns a row). t0 is a multiple of packGroupTokens(), t1 one too or `tokens`. Every part of
    // one input is packed with one packing.
    static void packTokens(const float* x, int64_t ldx, int64_t tokens, int64_t t0, int64_t t1, int64_t c0, int64_t c1, int64_t cols,
                           float* packed, Packing packing = Packing::whole);
    // The products of layers of one input size over a packed input (packsTokens(tokens) must hold),
    // packed with `packing` (a sixteenBit packing only for layers whose packingFor is that).
    static void forwardPacked(std::initializer_list<const Linear*> linears, const float* packed, int64_t tokens,
                              std::initializer_list<float*> outputs, ComputePool& pool, const Finish* finish = nullptr,
                              Packing packing = Packing::whole);
    // A step run once rows [r0, r1) of every layer of a product are done for all its tokens, as a
    // task of the products' loop, while their outputs are in the cores' caches.
    using UnitsDone = std::function<void(int64_t r0, int64_t r1)>;
    // forwardPacked over layers of one shape (outFeatures a multiple of unitRows, every output given),
    // `done` run once on every unit of unitRows rows, in tasks after the products' tasks (each waits
    // for its unit's rows). The product tasks take a slice of every layer's rows in turn before the
    // next slice, so the first units are in while later rows are still computed.
    static void forwardPacked(std::initializer_list<const Linear*> linears, const float* packed, int64_t tokens,
                              std::initializer_list<float*> outputs, int64_t unitRows, const UnitsDone& done, ComputePool& pool,
                              Packing packing = Packing::whole);
    // One token's input quantised for the integer row products of the layers that take it, filled by
    // the steps that compute the input, a few columns at a time, from any thread.
    class PreparedInput {
    public:
        // Room for one input of `cols` values for layers of `groupSize` (a multiple of 128 and of the
        // group size; the stored values stay from an earlier fill until they are overwritten).
        void allocate(int64_t cols, int groupSize);
        // Columns a fill covers: a multiple of this many, starting at one.
        int64_t blockColumns() const { return std::max<int64_t>(128, input_.groupSize); }
        // Quantises x[c0, c1) into columns [c0, c1) (both multiples of blockColumns()).
        void fill(const float* x, int64_t c0, int64_t c1);
        const kernels::QuantizedInput& input() const { return input_; }

    private:
        std::vector<int8_t> storage_;
        std::vector<float> scales_, sums_;
        kernels::QuantizedInput input_;
    };
    // A block of tokens quantised for the 16-bit integer token-block products of the layers that take
    // it, filled by the steps that compute the tokens (a token's columns a few groups at a time, from
    // any thread), so the products need no quantising loop of their own.
    class PreparedTokens {
    public:
        // Room for `tokens` tokens of `cols` values for layers of `groupSize` (a multiple of it).
        void allocate(int64_t tokens, int64_t cols, int groupSize);
        // Quantises token t's columns [c0, c1) (multiples of the group size) from x, those columns' values.
        void fill(int64_t t, const float* x, int64_t c0, int64_t c1);
        // Lays tokens [t0, t1) out for a table's tiles (KernelTable::arrangeTokens) once all their
        // columns are filled, t0 a multiple of 16 and t1 one too or tokens(); from any thread, while
        // they are in the core's cache. Once every token of an allocation was laid out so, levels()
        // hands the layout on and the products need no arranging loop of their own. Nothing to do on
        // a table without tiles.
        void arrange(int64_t t0, int64_t t1);
        // The levels, with their tiles when every token was arranged.
        kernels::TokenLevels levels() const;
        int64_t tokens() const { return tokens_; }

    private:
        std::vector<int16_t> storage_, tiles_;
        std::vector<float> scales_, sums_, residuals_;
        kernels::TokenLevels levels_;
        int64_t tokens_ = 0;
        int16_t* arrangedTiles_ = nullptr;  // null on a table without tiles
        int64_t arranged_ = 0;              // tokens arranged since the allocation, counted atomically
    };
    // Whether `tokens` rows through `linears` run on 16-bit integer token blocks, so they can take
    // PreparedTokens of their input size and group size.
    static bool takesPreparedTokens(std::initializer_list<const Linear*> linears, int64_t tokens);
    // The products of layers of one input size over tokens quantised ahead (takesPreparedTokens),
    // `finish` (when given) applied in the loop's tasks. A null output (with a finish) is seen only
    // by the finish, which then gets a task's own buffer of its rows and tokens (still indexed as
    // y + t * ldy + r): outputs that no later step reads never leave the core's cache.
    static void forwardTogether(std::initializer_list<const Linear*> linears, const PreparedTokens& tokens,
                                std::initializer_list<float*> outputs, ComputePool& pool, const Finish* finish = nullptr);
    // The same with finishes[i], when set, run once on each unit of `unitRows` rows of layer i (its
    // outputs a multiple of it) and a run of tokens, in the task that completes the unit; every
    // output given.
    static void forwardTogether(std::initializer_list<const Linear*> linears, const PreparedTokens& tokens,
                                std::initializer_list<float*> outputs, int64_t unitRows, std::initializer_list<const Finish*> finishes,
                                ComputePool& pool);
    // Whether forwardGated below takes `tokens` tokens through `gate` and `up` into a next layer's
    // input of `nextGroupSize`.
    static bool takesGatedTokens(const Linear& gate, const Linear& up, int nextGroupSize, int64_t tokens);
    // A block's gated feed-forward input over tokens quantised ahead: silu(gate x) * (up x), the two
    // layers of one shape and no bias, quantised into `next` (allocated for tokens.tokens() tokens of
    // gate.outFeatures() values) by the tasks that compute it, so the products' outputs stay in the
    // cores' caches. The same bits as the two products, swiGlu and next's fills.
    static void forwardGated(const Linear& gate, const Linear& up, const PreparedTokens& tokens, PreparedTokens& next, ComputePool& pool);
    // How the integer row products (a few tokens, 4-bit rows) take their input: `eightBit` reads each
    // group's 8-bit levels alone (as llama.cpp's q8 blocks), `fifteenBit` adds the second plane
    // (steps of 1/128 of the 8-bit ones), `exact` the third too, for products within about 2^-22 of
    // each group's largest value. On real weights 8 bits moved the top token at 5 to 21 % of the
    // positions of real English and Chinese text, 15 bits at none. Tables without a two-plane product
    // run the exact one for `fifteenBit`. Process-wide; the first read takes
    // TESSARIL_RUNTIME_ACTIVATIONS (int8, int15 or exact) when set, else `fifteenBit`.
    enum class RowActivations { eightBit, fifteenBit, exact };
    static RowActivations rowActivations();
    static void setRowActivations(RowActivations activations);
    // Whether this layer's one-token products can take a PreparedInput (4-bit rows on integers).
    bool takesPreparedInput() const { return quantized() && kernels::integerRowProducts(quant_); }
    int inputGroupSize() const { return quant_.groupSize; }
    bool hasBias() const { return !bias_.empty(); }
    // One token's product over an input already quantised for this layer (takesPreparedInput(), the
    // input's group size this layer's), `finish` (when given) applied in the loop's tasks.
    void forward(const PreparedInput& input, float* y, ComputePool& pool, const Finish* finish = nullptr) const;
    // One token through layers of one input size and no bias, as one loop over the rows of all of
    // them; finishes[i], when set, runs once on each unit of `unitRows` rows of layer i (its outputs a
    // multiple of it; token range [0, 1)), in the task that completes the unit.
    static void forwardTogether(std::initializer_list<const Linear*> linears, const float* x, std::initializer_list<float*> outputs,
                                int64_t unitRows, std::initializer_list<const Finish*> finishes, ComputePool& pool);
    // One token's gated feed-forward input: out = silu(gate x) * (up x), the two layers of one shape
    // and no bias, as one loop over the rows of both. With `next`, each block of outputs is also
    // quantised into it (for the layer that reads `out`) by the task that completes the block.
    static void forwardGated(const Linear& gate, const Linear& up, const float* x, float* out, ComputePool& pool,
                             PreparedInput* next = nullptr);
    // The same product with the plain scalar kernels (test oracle).
    void forwardReference(const float* x, int64_t tokens, float* y) const;
    // Row r of the weight as floats (inFeatures values), used for embedding lookups.
    void readRow(int64_t row, float* out) const;

    const kernels::QuantMatrixView& quantView() const { return quant_; }

private:
    // Whether `tokens` rows through `layers` run as token blocks (more than a few tokens, one input
    // size, vector kernels).
    static bool usesTokenBlocks(const std::vector<const Linear*>& layers, int64_t tokens);
    // The products of an int8Rows() layer, `finish` (when given) applied in the loop's tasks.
    void int8Products(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish* finish,
                      const kernels::KernelTable& table) const;
    // The same for several such layers over one input, quantised once for all of them.
    static void int8ProductsTogether(const std::vector<const Linear*>& layers, const float* x, int64_t tokens,
                                     const std::vector<float*>& outputs, ComputePool& pool, const Finish* finish,
                                     const kernels::KernelTable& table);
    static void tokenBlockProducts(const std::vector<const Linear*>& layers, const float* x, int64_t tokens,
                                   const std::vector<float*>& outputs, ComputePool& pool, const Finish* finish = nullptr);
    // Finishing steps on units of `rows` rows, one per layer (or null); or, with `together`, one step
    // on each unit of every layer at once (layers of one shape), a task of its own once the unit is
    // done for every token.
    struct UnitFinishes {
        int64_t rows;
        std::vector<const Finish*> finishes;
        const UnitsDone* together = nullptr;
    };
    // The products of token blocks over a packed input, or over the tokens' 16-bit levels when given;
    // `finish` runs on every task's outputs, `units` on whole units; with `gatedNext` the two layers
    // are a gate and an up projection whose product goes into it.
    static void packedProducts(const std::vector<const Linear*>& layers, const float* packed, int64_t tokens,
                               const std::vector<float*>& outputs, ComputePool& pool, const Finish* finish,
                               const kernels::TokenLevels* levels = nullptr, const UnitFinishes* units = nullptr,
                               PreparedTokens* gatedNext = nullptr);
    // Whether token blocks through `layers` run on 16-bit integers (4-bit layers of one group size
    // and a table that has the integer tiles).
    static bool integerTokenBlocks(const std::vector<const Linear*>& layers);
    void addBias(float* y, int64_t tokens) const;
    // Rows [begin, end) of few tokens' row products (the integer inputs when given), the bias added
    // and `finish` applied to them.
    void rowProducts(const float* x, const kernels::QuantizedInput* inputs, int64_t tokens, float* y, int64_t begin, int64_t end,
                     const Finish* finish) const;
    // The same written from y (the outputs of row `begin`), token t's at y + t * ldy.
    void rowProducts(const float* x, const kernels::QuantizedInput* inputs, int64_t tokens, float* y, int64_t ldy, int64_t begin,
                     int64_t end) const;
    void rowLoop(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish* finish) const;
    // One token's row products of several layers, finishing steps on units of `unitRows` rows.
    static void rowsTogether(const std::vector<const Linear*>& layers, const float* x, const std::vector<float*>& targets, int64_t unitRows,
                             const std::vector<const Finish*>& finishes, ComputePool& pool);

    // Rows [r0, r1) of the dense weight split for the table's 16-bit tiles (r0 a multiple of 16), kept
    // from the first product that needed them; null where another caller is splitting one of them
    // just then (the task then splits its own).
    const char* splitRows(int64_t r0, int64_t r1) const;
    // Rows [r0, r1) of the dense weight in the float tile's panels (r0 a multiple of the table's
    // floatPanelRows), kept likewise; null as above.
    const float* floatPanelRows(int64_t r0, int64_t r1) const;

    struct SplitWeight;
    // The panels of `split` (panelRows rows, panelBytes bytes each) holding rows [r0, r1), each made
    // by `make` on first use; null while another caller makes one of them.
    const char* keptPanels(SplitWeight& split, int64_t panelRows, int64_t panelBytes, int64_t r0, int64_t r1,
                           void (*make)(const Linear& layer, int64_t p0, int64_t p1, char* panel)) const;
    int64_t out_ = 0;
    int64_t in_ = 0;
    kernels::QuantMatrixView quant_;
    std::vector<float> scales_;
    std::vector<float> biases_;
    std::vector<float> dense_;
    std::vector<float> bias_;
    bool floatTokenBlocks_ = false;
    bool keepFloatPanels_ = false;
    int64_t rowTokens_ = 4;  // the most tokens the single-layer products run as row products
    // Words, scales and biases of a weight quantised in memory (quantize), shared by copies of the
    // layer, whose views point into them.
    struct QuantizedStorage;
    std::shared_ptr<const QuantizedStorage> ownedQuant_;
    // The 8-bit rows of quantizeToInt8Rows, shared by copies of the layer.
    kernels::Int8RowsView int8_;
    struct Int8Storage;
    std::shared_ptr<const Int8Storage> ownedInt8_;
    // The dense weight's split, shared by copies of the layer (of the same weight); allocated on
    // first use.
    std::shared_ptr<SplitWeight> split_;
    // The same for the float tile's panels.
    std::shared_ptr<SplitWeight> floatSplit_;
};

// An embedding table: quantised (shared with a tied output head) or a float tensor read in place.
class Embedding {
public:
    Embedding() = default;
    static Embedding load(const WeightStore& weights, const std::string& prefix, const QuantizationSpec& spec, int64_t rows,
                          int64_t cols);
    int64_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }
    void readRow(int64_t row, float* out) const;
    // The table as an output head (quantised tables only).
    const Linear& asLinear() const { return linear_; }

private:
    int64_t rows_ = 0;
    int64_t cols_ = 0;
    const TensorView* dense_ = nullptr;
    Linear linear_;
};

// Loads a float vector tensor of exactly `size` values (norm weights, biases).
std::vector<float> loadVector(const WeightStore& weights, const std::string& name, int64_t size);

}  // namespace tessaril::runtime
