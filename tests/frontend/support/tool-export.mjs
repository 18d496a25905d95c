// A generated tool export of the game, shaped as the game writes it (PascalCase keys), with
// a seeded random source so each size gives the same text on every run.
//   node tool-export.mjs [runs] > tool_export.json
import { fileURLToPath } from "node:url";

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

export function makeExport(options = {}) {
  const runs = options.runs === undefined ? 30 : options.runs;
  const rand = rng(options.seed || 7);
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const exportedAt = options.exportedAt || "2026-12-10T12:00:00Z";
  const end = Date.parse(exportedAt);
  const battle = [];
  for (let i = 0; i < runs; i += 1) {
    const tournament = i % 7 === 6;
    const tier = tournament ? 9 : 8 + (i % 3);
    const coins = int(2e9, 9e9);
    const damage = int(5e12, 9e12);
    const run = {
      BattleDate: new Date(end - (runs - i) * 3 * 3600e3).toISOString(),
      Tier: tier,
      Wave: int(1500, 4000),
      RealTime: int(7200, 20000),
      GameTime: int(14000, 40000),
      KilledBy: int(0, 5),
      IsTournament: tournament,
      CoinsEarned: coins,
      CellsEarned: int(1000, 4000),
      CashEarned: int(1e8, 5e8),
      GemsThisRound: int(10, 60),
      WavesSkipped: int(100, 600),
      TotalBoss: int(60, 150),
      TotalEnemies: int(2e5, 6e5),
      DamageDealt: damage,
      CoinsFromGoldenTower: Math.round(coins * 0.4),
      CoinsFromBlackHole: Math.round(coins * 0.25),
      CoinsFromDeathWave: Math.round(coins * 0.2),
      CoinsEarnedCPW: Math.round(coins * 0.1),
      ProjectilesDamage: Math.round(damage * 0.6),
      OrbDamage: Math.round(damage * 0.3),
      TotalBasic: int(1e5, 3e5),
      TotalFast: int(1e4, 5e4),
      TotalTank: int(1e4, 5e4),
      GoldenBotCoinsEarned: int(1e6, 5e6),
    };
    battle.push(run);
  }
  const labs = Array.from({ length: 24 }, (_, i) => (i < 12 ? int(1, 40) : 0));
  // Damage and Attack Speed (research ids 0 and 1) keep the levels drawn for ids 4 and 5, and
  // Game Speed and Labs Speed (4 and 5) those drawn for 0 and 1.
  [labs[0], labs[1], labs[4], labs[5]] = [labs[4], labs[5], labs[0], labs[1]];
  labs[12] = 1; // Unlock Perks
  labs[15] = 1; // Auto Pick Perks
  labs[17] = 4; // Auto Pick Ranking
  labs[16] = 2; // Ban Perks
  const completed = [];
  for (let i = 0; i < 60; i += 1) completed.push({ labNumber: i % 12, level: 1 + (i % 9), dateCompleted: new Date(end - i * 86400e3 * 2).toISOString() });
  const wrapped = [
    { Year: 2025, GameBattlesStarted: 300, GameWavesCleared: 600000, KilledBasic: 5e6, KilledBoss: 20000, DiedToBoss: 120, DiedToRanged: 80, GoldenTowerCoinAmount: 5e11, ModulesEarnedAmount: 400, TournamentPromotionsAmount: 8, TournamentAmount: 50, ChainLightningAmount: 9000 },
    { Year: 2026, GameBattlesStarted: 420, GameWavesCleared: 900000, KilledBasic: 7e6, KilledBoss: 30000, DiedToBoss: 150, DiedToRanged: 60, DiedToFast: 20, GoldenTowerCoinAmount: 9e11, ModulesEarnedAmount: 500, TournamentPromotionsAmount: 10, TournamentAmount: 48, ChainLightningAmount: 12000, CardsPulledAmount: 250 },
  ];
  const tournamentRecords = Array.from({ length: 14 }, (_, i) => ({ Number: i + 1, Date: new Date(end - (14 - i) * 7 * 86400e3).toISOString(), LeagueID: Math.min(3, Math.floor(i / 4)), Wave: int(300, 2000), Rank: int(1, 30) }));
  const modules = [
    { Guid: "m-1", InfoIndex: 12, Rarity: 9, Level: 150, Effects: [7, 6, 8, 0, 0], CoinsSpent: 4e8, ShardsSpent: 9000, Favorite: true },
    { Guid: "m-2", InfoIndex: 3, Rarity: 5, Level: 100, Effects: [1, 3, 2], CoinsSpent: 2e8, ShardsSpent: 5000 },
    { Guid: "m-3", InfoIndex: 8, Rarity: 7, Level: 120, Effects: [4, 5], CoinsSpent: 3e8, ShardsSpent: 6000 },
    { Guid: "m-4", InfoIndex: 15, Rarity: 3, Level: 60, Effects: [9, 10], CoinsSpent: 1e8, ShardsSpent: 2000 },
    { Guid: "m-5", InfoIndex: 0, Rarity: 0, Level: 1, Effects: [], CoinsSpent: 0, ShardsSpent: 0 },
    { Guid: "m-6", InfoIndex: 99, Rarity: 1, Level: 5, Effects: [42], CoinsSpent: 10, ShardsSpent: 0 },
  ];
  const ex = {
    ExportVersion: 1,
    ExportedAt: exportedAt,
    UserName: options.userName === undefined ? "Tower Player" : options.userName,
    GameStartedDate: "2024-03-15T08:00:00Z",
    InGuild: true,
    PlayTime: 3600 * 2400,
    Coins: 4.2e12, Gems: 5400, Stones: 3200, Medals: 800, Cells: 90000, Keys: 120, Tokens: 40, Bits: 900,
    TotalCoinsEarned: 8.8e14, TotalGemsEarned: 90000, TotalGemsSpentOnModules: 40000, TotalStonesEarned: 20000, TotalStonesSpent: 16800,
    TotalMedalsEarned: 4000, TotalMedalsSpent: 3200, TotalCellsEarned_v2: 5e6, TotalCellsSpent_v2: 4.9e6, TotalKeysEarned: 300, TotalKeysSpent: 180,
    TotalEnemiesDestroyed: 9e7, TotalWavesCompleted: 2.4e6, TotalDamageDealt: 4e15, TotalCoinsEarnedFromGoldenTower: 3e14, TotalCoinsEarnedFromBlackHole: 2e14,
    TotalDamageByProjectiles: 2e15, TotalDamageByOrbs: 1e15, TotalEnemiesDestroyedNormal: 6e7,
    TotalCoinsSpentWorkshop: 3e13, TotalCoinsSpentEnhancements: 2e12, TotalCoinsSpentOnResearch: 5e12, TotalWorkshopUpgradesBought: 40000,
    ResearchesComplete: 1400,
    CurrentTier: 10, CurrentWave: 1200, RoundActiveBool: true, RealTimeThisRound: 5400, GameplayTimeThisRound: 11000, CoinsEarnedThisRound: 2.5e9,
    GoldenTowerCoinsThisRound: 1e9, BlackHoleCoinsThisRound: 8e8, CashEarnedThisRound: 2e8, GemsThisRound: 12, AdGemsThisRound: 3, WavesSkippedThisRound: 150,
    TotalEnemiesDestroyedThisRound: 1e5, TotalEnemiesDestroyedBossThisRound: 40, DamageDealtThisRound: 2e12,
    PerksPicked: [{ Wave: 30, Perk: 2 }, { Wave: 5, Perk: 0 }, { Wave: 60, Perk: 77 }],
    BattleHistory: battle,
    HighestWaveThisTier: [0, 6000, 5500, 5000, 4800, 4500, 4200, 4000, 3800, 3500, 2500, 900],
    RoundsStartedThisTier: [0, 10, 10, 10, 10, 10, 10, 10, 40, 40, 60, 5],
    HighestCoinsEarnedThisTier: [0, 1e6, 2e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e9, 9e9, 1e10, 1e9],
    DissonanceDamageBoost: [0, 5000, 4999, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    TournamentRecords: tournamentRecords, LeagueID: 3, HighestLeague: 3,
    // Slot 17 has no card in the catalogue: an unlocked card the game is newer than.
    CardLevel: [7, 5, 7, 3, 6, 1, 4, 2, 0, 0, 5, 0, 0, 2, 0, 1, 0, 3],
    CardCount: [40, 10, 20, 3, 12, 0, 6, 1, 0, 0, 8, 0, 0, 2, 0, 0, 0, 5],
    CardUnlocked: [true, true, true, true, true, true, true, true, false, false, true, false, false, true, false, true, false, true],
    CardActive: [true, true, true, false, true, false, false, false, false, false, true, false, false, false, false, false, false, false],
    CardMasteryUnlocked: [true, false, true, false, true, false, false, false, false, false, false, false, false, false, false, false, false, false],
    SlotsUnlocked: 6, CurrentPreset: 0, PresetName: ["Farm", "Tour", "", "", ""],
    SlotPresetCardInt: [0, 1, 2, 4, 10, 0, 0, 2, 6, 7, 0, 0, ...Array(18).fill(0)],
    SlotPresetCardAssignedBool: [true, true, true, true, true, false, true, true, true, true, false, false, ...Array(18).fill(false)],
    ResearchLevel: labs,
    ResearchPercentComplete: labs.map((_, i) => (i === 5 ? 0.5 : i === 0 ? 0.25 : 0)),
    LabResearchInt: [5, 0, -1, -1],
    LabActiveBool: [true, true, false, false],
    LabTimeRemaining: [7200, 3600, 0, 0],
    LabSpeedUpSpeed: [2, 2, 1, 1],
    LabSpeedUpRemainingSeconds: [600, 600, 0, 0],
    CompletedLabs: completed,
    Modules: modules,
    EquippedModuleGuids: ["m-2", "m-3", "m-1", "m-4"],
    ModulePresets: [
      { Name: "Farm", PrimaryModuleGuids: ["m-2", "m-3", "m-1", "m-4"], AssistModuleGuids: ["", "", "m-gone", ""] },
      { Name: "", PrimaryModuleGuids: ["", "", "", ""], AssistModuleGuids: [] },
    ],
    CurrentModulePreset: 0, ModuleCannonShards_v2: 1200, ModuleArmorShards_v2: 300, ModuleGeneratorShards_v2: 900, ModuleCoreShards_v2: 100,
    SlotLevels: [100, 120, 150, 60], SlotShardsSpent: [5000, 6000, 9000, 2000], SlotCoinsSpent: [1e6, 1e6, 1e6, 1e6],
    UltimateWeaponUnlocked: [true, true, true, false, false, true, false, true, false],
    UltimateWeaponLevel: [[10, 8, 5], [3, 2, 1], [10, 10, 10], [], [], [4, 4, 4], [], [6, 2, 0], []],
    RelicsUnlocked: [1, 1, 0, 1, 1, 0, 0, 1, 1],
    ProfileRelics: [0, 3],
    TowerUnlocked: [true, true, false, true, false, false], BackgroundUnlocked: [true, false, true, false, false], MenuUnlocked: [true, false, false],
    UpgradeWorkshopLevel: Array.from({ length: 10 }, (_, i) => (i === 0 ? 60 : 20 + i)),
    UpgradeWorkshopDefenseLevel: Array.from({ length: 10 }, (_, i) => 10 + i),
    UpgradeWorkshopUtilityLevel: Array.from({ length: 10 }, (_, i) => (i === 9 ? 200 : 5 + i)),
    PresetUpgradeWorkshopLevel: Array(50).fill(0), PresetUpgradeWorkshopDefenseLevel: Array(50).fill(0), PresetUpgradeWorkshopUtilityLevel: Array(50).fill(0),
    EnhancementLevel: [10, 4], EnhancementDefenseLevel: [3, 0], EnhancementUtilityLevel: [8, 8],
    WorkshopPresetName: ["Main", "", "", "", ""], CurrentWorkshopPreset: 0, UpgradeTierUnlocked: [true, true, true, false],
    GuardianUnlocked: true, GuardianChipUnlocked: [true, true, false, false, false], GuardianChipLevel: [3, 2, 0, 10, 10, 10], GuardianChipSlot: [1, 0],
    GuardianPresets: [{ Name: "Fetcher", Unlocked: true, SlotsUnlocked: 2, ChipSlot: [1, 0], ChipLevel: [3, 2, 0, 10, 10, 10], SkinIndex: 0 }],
    CurrentGuardianPreset: 0,
    BotUnlocked: [true, true, true, false], BotActive: [true, false, true, false], BotLevels: [5, 5, 5, 5, 20, 20, 20, 20, 2, 3, 4, 5],
    FlameBotPresets: [{ Unlocked: true, Active: true, Levels: [5, 5, 5, 5] }, { Unlocked: true, Active: false, Levels: [1, 1, 1, 1] }],
    BotPresetName: ["Main", "Alt"], CurrentBotPreset: 0,
    BannedPerksIndex: [19, -1], AutoPickOrder: [2, 1, 2, 19, 0, 12, 18], FirstPerkIndex: 2, AutoPickPerk: true,
    Vault: { Levels: { "power/core/Damage": 3 }, UnlockedGroups: ["core"], FreeRespecsAvailable: 1, LastRespecDate: "2026-05-01T00:00:00Z", HasViewedVault: true },
    MilestonesRewardClaimed: Array(200).fill(false).map((_, i) => i % 3 === 0), MilestonesRewardPremiumClaimed: Array(200).fill(false), MilestonesPremiumUnlocked: [true, false, false, false, false, false, false, false],
    GlobalPresets: [{ Name: "Farming", WorkshopIndex: 0, CardsIndex: 0, ModulesIndex: 0, BotsIndex: 0, GuardiansIndex: 0 }, { Name: "", WorkshopIndex: 0, CardsIndex: 1, ModulesIndex: 1, BotsIndex: 1, GuardiansIndex: 0 }],
    CurrentGlobalPreset: 0, TierPreset: 0, TournamentPreset: 1,
    WrappedStats: wrapped,
  };
  return Object.assign(ex, options.extra || {});
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const runs = process.argv[2] === undefined ? 30 : Number(process.argv[2]);
  process.stdout.write(JSON.stringify(makeExport({ runs })));
}
