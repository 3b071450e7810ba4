// Every sentence the sign-in and organisation screens show.
export const LOGIN_TEXTS = {
  heading: "Harmonela",
  tagline: "Repertório musical da sua igreja",
  kicker: { signIn: "BEM-VINDO", signUp: "CRIAR CONTA" },
  subtitle: { signIn: "Entre para continuar", signUp: "Crie sua conta para começar" },
  labels: { name: "Nome completo", email: "E-mail", password: "Senha" },
  submit: { signIn: "Entrar", signUp: "Criar conta", busy: "Aguarde…" },
  switchLine: {
    signIn: { lead: "Não tem conta? ", link: "Criar conta" },
    signUp: { lead: "Já tem uma conta? ", link: "Fazer login" },
  },
  errors: {
    badEmail: "E-mail em formato inválido.",
    noName: "Informe seu nome.",
    noSession: "Sessão não iniciada.",
    confirmEmail: "Verifique seu e-mail para confirmar a conta.",
    signInFailed: "Não foi possível entrar. Tente novamente.",
    signUpFailed: "Não foi possível criar a conta. Tente novamente.",
  },
} as const;

export const ORG_TEXTS = {
  kicker: "ORGANIZAÇÃO",
  heading: "Selecionar organização",
  subtitle: "Escolha uma org existente, entre com código ou crie uma nova.",
  joinWithCode: "Entrar com código",
  createOrg: "Criar organização",
  codePlaceholder: "Código de convite",
  namePlaceholder: "Nome da organização",
  join: "Entrar",
  create: "Criar",
  back: "Voltar",
  sessionExpired: "Sessão expirada. Faça login novamente.",
  syncFailed: "Não foi possível sincronizar. Você pode continuar com os dados deste computador.",
  retrySync: "Tentar novamente",
  continueOffline: "Continuar",
} as const;

/** Longest invitation code the join field accepts. */
export const CODE_MAX_LENGTH = 12;
